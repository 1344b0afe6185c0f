/*
 * Splits SIP address text into views and writes parsed URIs back out in one canonical form.
 * ParseNameAddr separates display name, URI and parameter tail; ParseURI takes the URI apart and
 * leaves host and port to ParseHostPort, while ParseParams reads the tail. These parsers return a
 * reason at the first failure, when out may be half filled, so its contents count only after
 * nullptr. AssignSIPAddr builds the canonical text from the parts.
 */
#include "address.h"

#include <algorithm>
#include <array>
#include <string>

#include "base/ip_text.h"
#include "text.h"

namespace tavrel::sipmsg {
namespace {

// Space, controls and DEL never occur inside a URI.
bool HasBlankOrControl(std::string_view s) {
  bool found = false;  // no early exit: the loop vectorises
  for (char c : s) {
    // Where char is signed, bytes from 0x80 up would be negative and pass for controls without
    // this cast.
    const auto u = static_cast<unsigned char>(c);
    found |= (u <= 0x20) | (u == 0x7F);
  }
  return found;
}

// Expects out.port to be cleared already, as it is written only when a port is given. The host
// keeps its brackets: "[::1]:5060" gives "[::1]" and 5060.
const char* ParseHostPort(std::string_view hostport, URIParts& out, bool bare_ipv6) {
  std::string_view port_text;
  bool has_port = false;
  if (!hostport.empty() && hostport.front() == '[') {
    const std::size_t close = hostport.find(']');
    if (close == std::string_view::npos) return "unclosed '[' in URI host";
    out.host = hostport.substr(0, close + 1);
    const std::string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return "unexpected text after URI host";
      has_port = true;
      port_text = after.substr(1);
    }
  } else if (const auto v6 = bare_ipv6 ? SplitBareIPv6(hostport) : std::nullopt) {
    out.host = v6->host;
    has_port = !v6->port.empty();
    port_text = v6->port;
  } else {
    const std::size_t colon = hostport.find(':');
    out.host = hostport.substr(0, colon);
    if (colon != std::string_view::npos) {
      has_port = true;
      port_text = hostport.substr(colon + 1);
    }
  }
  // Also catches a text that starts with a colon, such as "::1" when bare_ipv6 is off.
  if (out.host.empty()) return "URI without host";
  if (has_port) {
    auto port = text::ParseDigits(port_text, 65535);
    if (!port) return "bad URI port";
    out.port = static_cast<std::int64_t>(*port);
  }
  return nullptr;
}

// Appends the pieces of a ';'- or '&'-separated list, each as "name" or "name=value", skipping
// empty pieces.
void AppendCanonicalList(std::string& out, std::string_view list, char sep, char lead) {
  bool first = true;
  std::size_t start = 0;
  // With <= an empty list or a trailing separator gives one last empty piece, which is skipped;
  // start then passes the size and the loop ends.
  while (start <= list.size()) {
    std::size_t end = list.find(sep, start);
    if (end == std::string_view::npos) end = list.size();
    std::string_view piece = list.substr(start, end - start);
    start = end + 1;
    const std::size_t eq = piece.find('=');
    // "lr=" is written as "lr", and a lone "=" becomes empty and is dropped.
    if (eq != std::string_view::npos && eq + 1 == piece.size()) piece.remove_suffix(1);
    if (piece.empty()) continue;
    // The lead goes before the first piece kept, not the first one read, so ";;lr" comes out as
    // ";lr".
    out.push_back(first ? lead : sep);
    first = false;
    out.append(piece);
  }
}

constexpr std::array<bool, 256> kParamNameEnd = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : {';', '=', ' ', '\t'}) t[c] = true;
  return t;
}();

bool IsParamNameEnd(char c) {
  // A negative char would index before the table without the cast.
  return kParamNameEnd[static_cast<unsigned char>(c)];
}

}  // namespace

std::size_t QuotedLen(std::string_view s) {
  for (std::size_t i = 1; i < s.size(); ++i) {
    // Steps over the escaped byte, so an escaped quote does not close the string. A backslash as
    // the last byte runs off the end and gives 0.
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return 0;
}

std::optional<BareIPv6> SplitBareIPv6(std::string_view hostport) {
  const auto colons = std::count(hostport.begin(), hostport.end(), ':');
  if (colons < 2) return std::nullopt;
  // The whole text is tried first, so "2001:db8::1:5060" is one address without a port.
  if (base::ParseIPv6(hostport)) return BareIPv6{hostport, {}};
  // Eight groups in full take seven colons; an eighth colon can only start a port.
  if (colons != 8 || hostport.find("::") != std::string_view::npos) return std::nullopt;
  // "1:2:3:4:5:6:7:8:5060" has eight colons; the last one splits off "5060", and the rest must
  // parse as an address by itself.
  const std::size_t last = hostport.rfind(':');
  const std::string_view host = hostport.substr(0, last);
  if (!base::ParseIPv6(host)) return std::nullopt;
  return BareIPv6{host, hostport.substr(last + 1)};
}

const char* ParseURI(std::string_view uri, URIParts& out, bool bare_ipv6) {
  out = URIParts{};
  std::size_t colon = 0;
  while (colon < uri.size() && text::IsAlpha(uri[colon])) ++colon;
  if (colon == 0 || colon == uri.size() || uri[colon] != ':') return "URI without scheme";
  if (HasBlankOrControl(uri)) return "white space in URI";
  out.scheme = uri.substr(0, colon);
  std::string_view rest = uri.substr(colon + 1);
  // Headers are cut off first, so that an '@' or ';' inside them is not taken for user info or
  // parameters.
  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    out.headers = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  // Looked for before ';', so in "sip:alice;x=1@host" the user is "alice;x=1" and the URI has no
  // parameters.
  if (const std::size_t at = rest.find('@'); at != std::string_view::npos) {
    const std::string_view userinfo = rest.substr(0, at);
    const std::size_t pw = userinfo.find(':');
    out.user = userinfo.substr(0, pw);
    if (pw != std::string_view::npos) {
      // Tells "a:@host", with an empty password, from "a@host", with none.
      out.has_password = true;
      out.password = userinfo.substr(pw + 1);
    }
    rest = rest.substr(at + 1);
  }
  const std::size_t semi = rest.find(';');
  if (semi != std::string_view::npos) out.params = rest.substr(semi + 1);
  return ParseHostPort(rest.substr(0, semi), out, bare_ipv6);
}

// Appends to out without clearing it; ParseNameAddr empties the list beforehand.
const char* ParseParams(std::string_view s, ParamList& out) {
  std::size_t i = 0;
  const auto skip_blank = [&] {
    while (i < s.size() && text::IsSpaceTab(s[i])) ++i;
  };
  skip_blank();
  while (i < s.size()) {
    // Each round must start at a ';', so text left after a closing quote or a second word after a
    // name fails here.
    if (s[i] != ';') return "unexpected text before parameters";
    ++i;
    skip_blank();
    const std::size_t name_start = i;
    while (i < s.size() && !IsParamNameEnd(s[i])) ++i;
    HeaderParam p{s.substr(name_start, i - name_start), {}};
    skip_blank();
    if (i < s.size() && s[i] == '=') {
      ++i;
      skip_blank();
      if (i < s.size() && s[i] == '"') {
        const std::size_t q = QuotedLen(s.substr(i));
        if (q == 0) return "unclosed quote in parameter";
        // q counts both quotes: for "ab" in quotes it is 4 and the value has 2 bytes. Backslash
        // escapes stay in the value.
        p.value = s.substr(i + 1, q - 2);
        i += q;
      } else {
        const std::size_t value_start = i;
        i = std::min(s.find(';', i), s.size());
        p.value = text::TrimSpaceTab(s.substr(value_start, i - value_start));
      }
      skip_blank();
    }
    // ";;" and ";=" leave both name and value empty and are skipped; ";=x" is an error.
    if (p.name.empty()) {
      if (!p.value.empty()) return "parameter without name";
      continue;
    }
    out.push_back(p);
  }
  return nullptr;
}

const char* ParseNameAddr(std::string_view value, NameAddr& out, bool bare_ipv6) {
  out.display_name = {};
  out.uri = URIParts{};
  out.params.clear();
  std::string_view v = text::TrimSpaceTab(value);
  if (v.empty()) return "missing URI";
  std::string_view uri_text;
  std::string_view param_text;
  const std::size_t lt = v.find('<');
  const std::size_t semi = v.find(';');
  // A '<' after the first ';' belongs to a parameter, so "sip:a@h;x=<y>" is a bare URI. Without
  // any ';', semi is npos and every '<' position is below it.
  if (v.front() == '"' || (lt != std::string_view::npos && lt < semi)) {
    std::string_view rest;
    if (v.front() == '"') {
      const std::size_t q = QuotedLen(v);
      if (q == 0) return "unclosed quote in display name";
      out.display_name = v.substr(1, q - 2);
      rest = text::TrimSpaceTab(v.substr(q));
      if (rest.empty() || rest.front() != '<') return "missing '<' after display name";
    } else {
      out.display_name = text::TrimSpaceTab(v.substr(0, lt));
      rest = v.substr(lt);
    }
    const std::size_t gt = rest.find('>');
    if (gt == std::string_view::npos) return "missing '>'";
    // rest starts with '<': in "<sip:a@h>" gt is 8, and the 7 bytes from index 1 are the URI.
    uri_text = text::TrimSpaceTab(rest.substr(1, gt - 1));
    param_text = rest.substr(gt + 1);
  } else {
    uri_text = text::TrimSpaceTab(v.substr(0, semi));
    // Keeps the ';' that ParseParams expects first. The URI text ends before it, so a bare URI
    // gets no parameters of its own.
    if (semi != std::string_view::npos) param_text = v.substr(semi);
  }
  if (uri_text == "*") {
    out.uri = URIParts{};
    out.uri.wildcard = true;
  } else if (uri_text.empty()) {
    return "missing URI";
  } else if (const char* err = ParseURI(uri_text, out.uri, bare_ipv6)) {
    return err;
  }
  return ParseParams(param_text, out.params);
}

// The first tag wins. A missing tag and an empty one both give an empty view.
std::string_view HeaderTag(std::span<const HeaderParam> params) {
  for (const HeaderParam& p : params) {
    if (p.name == "tag") return p.value;
  }
  return {};
}

// The parts in uri must not view into a.uri, which is cleared before they are copied.
void AssignSIPAddr(SIPAddr& a, std::string_view display_name, const URIParts& uri) {
  a.display_name = display_name;
  a.user = uri.user;
  a.host = uri.host;
  a.port = uri.port;
  std::string& s = a.uri;
  s.clear();
  if (uri.wildcard) {
    s.push_back('*');
    return;
  }
  s.reserve(uri.scheme.size() + uri.user.size() + uri.password.size() + uri.host.size() +
            uri.params.size() + uri.headers.size() + 12);
  for (char c : uri.scheme) s.push_back(text::ToLowerASCII(c));
  s.push_back(':');
  // Without a user the password is dropped as well, and an empty password loses its colon.
  if (!uri.user.empty()) {
    s.append(uri.user);
    if (!uri.password.empty()) s.append(":").append(uri.password);
    s.push_back('@');
  }
  s.append(uri.host);
  // Port 0 stands for no port, so "h:0" is written as "h". The cast fits because ParseHostPort
  // allows at most 65535.
  if (uri.port != 0) text::AppendPort(s, static_cast<std::uint16_t>(uri.port));
  AppendCanonicalList(s, uri.params, ';', ';');
  AppendCanonicalList(s, uri.headers, '&', '?');
}

}  // namespace tavrel::sipmsg
