#include "sipmsg/address.h"

#include <algorithm>
#include <array>
#include <string>

#include "sipmsg/text.h"

namespace tavrel::sipmsg {
namespace {

// Space, controls and DEL never occur inside a URI.
bool hasBlankOrControl(std::string_view s) {
  bool found = false;  // no early exit: the loop vectorises
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    found |= (u <= 0x20) | (u == 0x7F);
  }
  return found;
}

const char* parseHostPort(std::string_view hostport, URIParts& out) {
  std::string_view portText;
  bool hasPort = false;
  if (!hostport.empty() && hostport.front() == '[') {
    const std::size_t close = hostport.find(']');
    if (close == std::string_view::npos) return "unclosed '[' in URI host";
    out.host = hostport.substr(0, close + 1);
    const std::string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return "unexpected text after URI host";
      hasPort = true;
      portText = after.substr(1);
    }
  } else {
    const std::size_t colon = hostport.find(':');
    out.host = hostport.substr(0, colon);
    if (colon != std::string_view::npos) {
      hasPort = true;
      portText = hostport.substr(colon + 1);
    }
  }
  if (out.host.empty()) return "URI without host";
  if (hasPort) {
    auto port = text::parseDigits(portText, 65535);
    if (!port) return "bad URI port";
    out.port = static_cast<std::int64_t>(*port);
  }
  return nullptr;
}

// Appends the pieces of a ';'- or '&'-separated list, each as "name" or "name=value", skipping
// empty pieces.
void appendCanonicalList(std::string& out, std::string_view list, char sep, char lead) {
  bool first = true;
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find(sep, start);
    if (end == std::string_view::npos) end = list.size();
    std::string_view piece = list.substr(start, end - start);
    start = end + 1;
    const std::size_t eq = piece.find('=');
    if (eq != std::string_view::npos && eq + 1 == piece.size()) piece.remove_suffix(1);
    if (piece.empty()) continue;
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

bool isParamNameEnd(char c) {
  return kParamNameEnd[static_cast<unsigned char>(c)];
}

}  // namespace

std::size_t quotedLen(std::string_view s) {
  for (std::size_t i = 1; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return 0;
}

const char* parseURI(std::string_view uri, URIParts& out) {
  out = URIParts{};
  std::size_t colon = 0;
  while (colon < uri.size() && text::isAlpha(uri[colon])) ++colon;
  if (colon == 0 || colon == uri.size() || uri[colon] != ':') return "URI without scheme";
  if (hasBlankOrControl(uri)) return "white space in URI";
  out.scheme = uri.substr(0, colon);
  std::string_view rest = uri.substr(colon + 1);
  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    out.headers = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (const std::size_t at = rest.find('@'); at != std::string_view::npos) {
    const std::string_view userinfo = rest.substr(0, at);
    const std::size_t pw = userinfo.find(':');
    out.user = userinfo.substr(0, pw);
    if (pw != std::string_view::npos) {
      out.hasPassword = true;
      out.password = userinfo.substr(pw + 1);
    }
    rest = rest.substr(at + 1);
  }
  const std::size_t semi = rest.find(';');
  if (semi != std::string_view::npos) out.params = rest.substr(semi + 1);
  return parseHostPort(rest.substr(0, semi), out);
}

const char* parseParams(std::string_view s, ParamList& out) {
  std::size_t i = 0;
  const auto skipBlank = [&] {
    while (i < s.size() && text::isSpaceTab(s[i])) ++i;
  };
  skipBlank();
  while (i < s.size()) {
    if (s[i] != ';') return "unexpected text before parameters";
    ++i;
    skipBlank();
    const std::size_t nameStart = i;
    while (i < s.size() && !isParamNameEnd(s[i])) ++i;
    HeaderParam p{s.substr(nameStart, i - nameStart), {}};
    skipBlank();
    if (i < s.size() && s[i] == '=') {
      ++i;
      skipBlank();
      if (i < s.size() && s[i] == '"') {
        const std::size_t q = quotedLen(s.substr(i));
        if (q == 0) return "unclosed quote in parameter";
        p.value = s.substr(i + 1, q - 2);
        i += q;
      } else {
        const std::size_t valueStart = i;
        i = std::min(s.find(';', i), s.size());
        p.value = text::trimSpaceTab(s.substr(valueStart, i - valueStart));
      }
      skipBlank();
    }
    if (p.name.empty()) {
      if (!p.value.empty()) return "parameter without name";
      continue;
    }
    out.push_back(p);
  }
  return nullptr;
}

const char* parseNameAddr(std::string_view value, NameAddr& out) {
  out.displayName = {};
  out.uri = URIParts{};
  out.params.clear();
  std::string_view v = text::trimSpaceTab(value);
  if (v.empty()) return "missing URI";
  std::string_view uriText;
  std::string_view paramText;
  const std::size_t lt = v.find('<');
  const std::size_t semi = v.find(';');
  if (v.front() == '"' || (lt != std::string_view::npos && lt < semi)) {
    std::string_view rest;
    if (v.front() == '"') {
      const std::size_t q = quotedLen(v);
      if (q == 0) return "unclosed quote in display name";
      out.displayName = v.substr(1, q - 2);
      rest = text::trimSpaceTab(v.substr(q));
      if (rest.empty() || rest.front() != '<') return "missing '<' after display name";
    } else {
      out.displayName = text::trimSpaceTab(v.substr(0, lt));
      rest = v.substr(lt);
    }
    const std::size_t gt = rest.find('>');
    if (gt == std::string_view::npos) return "missing '>'";
    uriText = text::trimSpaceTab(rest.substr(1, gt - 1));
    paramText = rest.substr(gt + 1);
  } else {
    uriText = text::trimSpaceTab(v.substr(0, semi));
    if (semi != std::string_view::npos) paramText = v.substr(semi);
  }
  if (uriText == "*") {
    out.uri = URIParts{};
    out.uri.wildcard = true;
  } else if (uriText.empty()) {
    return "missing URI";
  } else if (const char* err = parseURI(uriText, out.uri)) {
    return err;
  }
  return parseParams(paramText, out.params);
}

std::string_view headerTag(std::span<const HeaderParam> params) {
  for (const HeaderParam& p : params) {
    if (p.name == "tag") return p.value;
  }
  return {};
}

void assignSIPAddr(SIPAddr& a, std::string_view displayName, const URIParts& uri) {
  a.DisplayName = displayName;
  a.User = uri.user;
  a.Host = uri.host;
  a.Port = uri.port;
  std::string& s = a.URI;
  s.clear();
  if (uri.wildcard) {
    s.push_back('*');
    return;
  }
  s.reserve(uri.scheme.size() + uri.user.size() + uri.password.size() + uri.host.size() +
            uri.params.size() + uri.headers.size() + 12);
  for (char c : uri.scheme) s.push_back(text::toLowerASCII(c));
  s.push_back(':');
  if (!uri.user.empty()) {
    s.append(uri.user);
    if (!uri.password.empty()) s.append(":").append(uri.password);
    s.push_back('@');
  }
  s.append(uri.host);
  if (uri.port != 0) text::appendPort(s, static_cast<std::uint16_t>(uri.port));
  appendCanonicalList(s, uri.params, ';', ';');
  appendCanonicalList(s, uri.headers, '&', '?');
}

}  // namespace tavrel::sipmsg
