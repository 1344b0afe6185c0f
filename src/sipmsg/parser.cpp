// Parse(): the SIP message parser and the copy of its results into a Message.
//
// The parser works on views into the input: it cuts the start line and the header lines, then
// checks the typed headers and copies what the Message keeps of them straight into its fields (a
// value that does not parse rejects the whole message). Nothing is allocated before the first bytes
// have been checked to look like a start line, so non-SIP datagrams cost a few byte comparisons.
#include <algorithm>
#include <array>
#include <cstring>
#include <forward_list>
#include <span>
#include <string>
#include <string_view>

#include "address.h"
#include "inline_vector.h"
#include "sipmsg/message.h"
#include "text.h"

namespace tavrel::sipmsg {
namespace {

constexpr std::uint64_t kMaxCSeq = 2147483647;

// The headers the parser types; every other header is kept as text only.
enum class HeaderId : std::uint8_t {
  kOther,
  kContentType,
  kFrom,
  kTo,
  kContact,
  kCallID,
  kCSeq,
  kVia,
  kMaxForwards,
  kContentLength,
  kRoute,
  kRecordRoute,
  kReferTo,
  kReferredBy,
  kReason,
  kUserAgent,
};

HeaderId Identify(std::string_view name) {
  const auto equal_fold = text::EqualsLowerName;
  switch (name.size()) {
    case 1:
      switch (text::ToLowerASCII(name[0])) {
        case 'c':
          return HeaderId::kContentType;
        case 'f':
          return HeaderId::kFrom;
        case 'i':
          return HeaderId::kCallID;
        case 'l':
          return HeaderId::kContentLength;
        case 'm':
          return HeaderId::kContact;
        case 't':
          return HeaderId::kTo;
        case 'v':
          return HeaderId::kVia;
        default:
          return HeaderId::kOther;
      }
    case 2:
      return equal_fold(name, "to") ? HeaderId::kTo : HeaderId::kOther;
    case 3:
      return equal_fold(name, "via") ? HeaderId::kVia : HeaderId::kOther;
    case 4:
      if (equal_fold(name, "from")) return HeaderId::kFrom;
      return equal_fold(name, "cseq") ? HeaderId::kCSeq : HeaderId::kOther;
    case 5:
      return equal_fold(name, "route") ? HeaderId::kRoute : HeaderId::kOther;
    case 6:
      return equal_fold(name, "reason") ? HeaderId::kReason : HeaderId::kOther;
    case 7:
      if (equal_fold(name, "call-id")) return HeaderId::kCallID;
      return equal_fold(name, "contact") ? HeaderId::kContact : HeaderId::kOther;
    case 8:
      return equal_fold(name, "refer-to") ? HeaderId::kReferTo : HeaderId::kOther;
    case 10:
      return equal_fold(name, "user-agent") ? HeaderId::kUserAgent : HeaderId::kOther;
    case 11:
      return equal_fold(name, "referred-by") ? HeaderId::kReferredBy : HeaderId::kOther;
    case 12:
      if (equal_fold(name, "content-type")) return HeaderId::kContentType;
      if (equal_fold(name, "max-forwards")) return HeaderId::kMaxForwards;
      return equal_fold(name, "record-route") ? HeaderId::kRecordRoute : HeaderId::kOther;
    case 14:
      return equal_fold(name, "content-length") ? HeaderId::kContentLength : HeaderId::kOther;
    default:
      return HeaderId::kOther;
  }
}

constexpr std::array<bool, 256> kTokenTable = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = text::IsTokenChar(static_cast<unsigned char>(c));
  return t;
}();

constexpr std::array<bool, 256> kHostEnd = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : {':', ';', ' ', '\t'}) t[c] = true;
  return t;
}();

inline bool IsToken(char c) {
  return kTokenTable[static_cast<unsigned char>(c)];
}

bool HasSIPPrefix(std::string_view s) {
  return s.size() >= 3 && (s.substr(0, 3) == "SIP" || s.substr(0, 3) == "sip");
}

// Number of LF bytes in s, counted in chunks small enough for byte-wide vector lanes.
std::size_t CountLF(std::string_view s) {
  std::size_t total = 0;
  while (!s.empty()) {
    const std::size_t chunk = std::min<std::size_t>(s.size(), 255);
    std::uint8_t n = 0;
    for (std::size_t i = 0; i < chunk; ++i) n = static_cast<std::uint8_t>(n + (s[i] == '\n'));
    total += n;
    s.remove_prefix(chunk);
  }
  return total;
}

// One header line as cut from the message; value spans its continuation lines when folded.
struct RawLine {
  std::string_view name;
  std::string_view value;
  std::string_view first_value;  // the value on the header's own line
  std::uint32_t line_no = 0;
  bool folded = false;
};

// The header lines of one message. 32 in place cover a typical message (a heap block of this
// size would also slow the allocator down for every small allocation that follows).
using LineList = InlineVector<RawLine, 32>;

base::Error ParseError(std::string_view what) {
  std::string t("parse SIP: ");
  t.append(what);
  return base::Error(std::move(t));
}

base::Error LineError(std::uint32_t line_no, std::string_view what, std::string_view value = {},
                      bool show_value = false) {
  std::string t("line ");
  t.append(std::to_string(line_no)).append(": ").append(what);
  if (show_value) t.append(" ").append(text::QuoteShort(value));
  return ParseError(t);
}

// The value of a folded header: its lines trimmed and joined with single spaces.
std::string Unfold(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  std::size_t start = 0;
  while (start <= value.size()) {
    std::size_t end = value.find("\r\n", start);
    if (end == std::string_view::npos) end = value.size();
    const std::string_view piece = text::TrimSpace(value.substr(start, end - start));
    if (!piece.empty()) {
      if (!out.empty()) out.push_back(' ');
      out.append(piece);
    }
    start = end + 2;
  }
  return out;
}

void AppendViaParamValue(std::string& out, std::string_view value) {
  const bool quote = std::any_of(value.begin(), value.end(), text::IsSpaceTab);
  if (quote) out.push_back('"');
  out.append(value);
  if (quote) out.push_back('"');
}

// Parses one Via value and appends its canonical text to out.
const char* ParseVia(std::string_view v, std::string& out, ParamList& params, bool bare_ipv6) {
  std::size_t slash1 = v.find('/');
  if (slash1 == std::string_view::npos) return "Via without protocol";
  const std::size_t slash2 = v.find('/', slash1 + 1);
  if (slash2 == std::string_view::npos) return "Via without transport";
  const std::string_view proto = text::TrimSpaceTab(v.substr(0, slash1));
  const std::string_view version = text::TrimSpaceTab(v.substr(slash1 + 1, slash2 - slash1 - 1));
  std::size_t i = slash2 + 1;
  while (i < v.size() && text::IsSpaceTab(v[i])) ++i;
  const std::size_t transport_start = i;
  while (i < v.size() && IsToken(v[i])) ++i;
  const std::string_view transport = v.substr(transport_start, i - transport_start);
  for (std::string_view part : {proto, version, transport}) {
    if (part.empty()) return "Via with empty protocol part";
    for (char c : part) {
      if (!IsToken(c)) return "Via with bad protocol";
    }
  }
  if (i == v.size() || !text::IsSpaceTab(v[i])) return "Via without sent-by";
  while (i < v.size() && text::IsSpaceTab(v[i])) ++i;
  const std::size_t host_start = i;
  bool bracket = false;  // an unbracketed IPv6 host, bracketed in the canonical text
  if (i < v.size() && v[i] == '[') {
    const std::size_t close = v.find(']', i);
    if (close == std::string_view::npos) return "Via with unclosed '['";
    i = close + 1;
  } else {
    while (i < v.size() && !kHostEnd[static_cast<unsigned char>(v[i])]) ++i;
    if (bare_ipv6 && i < v.size() && v[i] == ':') {
      std::size_t end = i;
      while (end < v.size() && (v[end] == ':' || !kHostEnd[static_cast<unsigned char>(v[end])])) {
        ++end;
      }
      if (const auto v6 = SplitBareIPv6(v.substr(host_start, end - host_start))) {
        // The host ends where the address does; a port, if any, is read below.
        i = host_start + v6->host.size();
        bracket = true;
      }
    }
  }
  const std::string_view host = v.substr(host_start, i - host_start);
  if (host.empty()) return "Via without host";
  std::uint64_t port = 0;
  while (i < v.size() && text::IsSpaceTab(v[i])) ++i;
  if (i < v.size() && v[i] == ':') {
    ++i;
    while (i < v.size() && text::IsSpaceTab(v[i])) ++i;
    const std::size_t port_start = i;
    while (i < v.size() && text::IsDigit(v[i])) ++i;
    auto p = text::ParseDigits(v.substr(port_start, i - port_start), 65535);
    if (!p) return "Via with bad port";
    port = *p;
  }
  params.clear();
  if (const char* err = ParseParams(v.substr(i), params)) return err;

  out.reserve(v.size() + 8);
  out.append(proto).append("/").append(version).append("/").append(transport);
  out.append(bracket ? " [" : " ").append(host);
  if (bracket) out.push_back(']');
  if (port != 0) text::AppendPort(out, static_cast<std::uint16_t>(port));
  for (const HeaderParam& p : params) {
    out.push_back(';');
    out.append(p.name);
    if (!p.value.empty()) {
      out.push_back('=');
      AppendViaParamValue(out, p.value);
    }
  }
  return nullptr;
}

// What the typed headers yielded beyond what goes straight into the Message.
struct Typed {
  std::string_view call_id;
  bool has_cseq = false;
  std::uint32_t cseq_num = 0;
  std::string_view cseq_method;
  bool has_user_agent = false, has_content_type = false;
  std::string_view user_agent, content_type;
  bool has_content_length = false;
  std::uint64_t content_length = 0;
};

class Parser {
 public:
  Parser(std::string_view data, const ParseOptions& o) : data_(data), options_(o) {}

  base::Result<Message> Run();

 private:
  base::Status Parse(Message& m);
  // Cuts the next line at the next CR, which must be followed by LF; false otherwise.
  bool NextLine(std::string_view& line);
  // The error of the first line that does not end in CR LF, found by a slower exact scan.
  base::Error LineEndError() const;
  // Cuts the start line and the header lines up to the empty line.
  base::Status ReadLines(std::string_view& start_line);
  base::Status ParseStartLine(std::string_view line, Message& m);
  base::Status TypeHeader(const RawLine& h, std::string_view value, Typed& t, Message& m);
  base::Status NameAddrList(const RawLine& h, std::string_view value, bool wildcard_ok,
                            std::vector<SIPAddr>* keep);
  static void Fill(Message& m, const Typed& t);
  void FillHeaders(Message& m) const;

  std::string_view data_;
  const ParseOptions options_;
  std::size_t pos_ = 0;
  std::uint32_t line_no_ = 0;
  LineList lines_;
  std::forward_list<std::string> unfolded_;  // storage for folded values, kept in place
  NameAddr scratch_;                         // reused by every address header
};

bool Parser::NextLine(std::string_view& line) {
  const void* cr = std::memchr(data_.data() + pos_, '\r', data_.size() - pos_);
  if (cr == nullptr) return false;
  const auto end = static_cast<std::size_t>(static_cast<const char*>(cr) - data_.data());
  if (end + 1 >= data_.size() || data_[end + 1] != '\n') return false;
  line = data_.substr(pos_, end - pos_);
  pos_ = end + 2;
  ++line_no_;
  return true;
}

base::Error Parser::LineEndError() const {
  std::size_t pos = 0;
  for (std::uint32_t line_no = 1;; ++line_no) {
    const std::size_t nl = data_.find('\n', pos);
    if (nl == std::string_view::npos) {
      return LineError(line_no, "header block not closed by an empty line");
    }
    if (nl == pos || data_[nl - 1] != '\r')
      return LineError(line_no, "line ends with LF without CR");
    const std::string_view line = data_.substr(pos, nl - 1 - pos);
    if (line.find('\r') != std::string_view::npos)
      return LineError(line_no, "CR not followed by LF");
    if (line.empty()) return ParseError("bad line ends");
    pos = nl + 1;
  }
}

base::Status Parser::ParseStartLine(std::string_view line, Message& m) {
  const std::size_t sp1 = line.find(' ');
  const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) {
    return base::Fail(LineError(1, "start line without three parts", line, true));
  }
  const std::string_view first = line.substr(0, sp1);
  const std::string_view second = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view third = line.substr(sp2 + 1);
  if (third.size() >= 3 && third.find(' ') == std::string_view::npos && HasSIPPrefix(third)) {
    if (first.empty()) return base::Fail(LineError(1, "empty method"));
    for (char c : first) {
      if (!IsToken(c)) return base::Fail(LineError(1, "bad method", first, true));
    }
    std::size_t colon = 0;
    while (colon < second.size() && text::IsAlpha(second[colon])) ++colon;
    if (colon == 0 || colon == second.size() || second[colon] != ':') {
      return base::Fail(LineError(1, "bad Request-URI", second, true));
    }
    m.kind = kKindRequest;
    m.method.resize(first.size());
    for (std::size_t i = 0; i < first.size(); ++i) m.method[i] = text::ToUpperASCII(first[i]);
    return {};
  }
  if (HasSIPPrefix(first)) {
    auto code = text::ParseDigits(second, 65535);
    if (!code) return base::Fail(LineError(1, "bad status code", second, true));
    m.kind = kKindResponse;
    m.status_code = static_cast<std::int64_t>(*code);
    m.reason_phrase = third;
    return {};
  }
  return base::Fail(LineError(1, "neither a request nor a status line", line, true));
}

base::Status Parser::ReadLines(std::string_view& start_line) {
  if (!NextLine(start_line)) return base::Fail(LineEndError());
  std::string_view line;
  for (;;) {
    if (!NextLine(line)) return base::Fail(LineEndError());
    if (line.empty()) break;
    if (text::IsSpaceTab(line.front())) {
      if (lines_.empty()) {
        return base::Fail(LineError(line_no_, "continuation line before any header"));
      }
      RawLine& last = lines_.back();
      const char* value_start = last.value.empty() ? line.data() : last.value.data();
      last.value = std::string_view(
          value_start, static_cast<std::size_t>(line.data() + line.size() - value_start));
      last.folded = true;
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      return base::Fail(LineError(line_no_, "header line without colon", line, true));
    }
    const std::string_view name = text::TrimSpace(line.substr(0, colon));
    if (name.empty()) return base::Fail(LineError(line_no_, "header without name"));
    const std::string_view value = text::TrimSpace(line.substr(colon + 1));
    RawLine& l = lines_.emplace_back();
    l.name = name;
    l.value = value;
    l.first_value = value;
    l.line_no = line_no_;
  }
  // Lines were cut at CR LF; an LF anywhere else in the block is a bare one.
  if (CountLF(data_.substr(0, pos_)) != line_no_) return base::Fail(LineEndError());
  return {};
}

base::Status Parser::NameAddrList(const RawLine& h, std::string_view value, bool wildcard_ok,
                                  std::vector<SIPAddr>* keep) {
  const char* err = nullptr;
  bool any = false;
  SplitCommas(value, [&](std::string_view piece) {
    if (piece.empty()) return true;
    any = true;
    if ((err = ParseNameAddr(piece, scratch_, options_.bare_ipv6_hosts)) != nullptr) return false;
    if (scratch_.uri.wildcard && !wildcard_ok) {
      err = "wildcard URI";
      return false;
    }
    if (keep != nullptr) AssignSIPAddr(keep->emplace_back(), scratch_.display_name, scratch_.uri);
    return true;
  });
  if (err == nullptr && !any) err = "missing URI";
  if (err != nullptr) return base::Fail(LineError(h.line_no, std::string(h.name) + ": " + err));
  return {};
}

base::Status Parser::TypeHeader(const RawLine& h, std::string_view value, Typed& t, Message& m) {
  const auto bad = [&](std::string_view what) {
    return base::Fail(
        LineError(h.line_no, std::string(h.name) + ": " + std::string(what), value, true));
  };
  const HeaderId id = Identify(h.name);
  switch (id) {
    case HeaderId::kOther:
      return {};
    case HeaderId::kCallID:
      if (value.empty()) return bad("empty value");
      t.call_id = value;
      return {};
    case HeaderId::kContentType:
      if (value.empty()) return bad("empty value");
      if (!t.has_content_type) t.content_type = value;
      t.has_content_type = true;
      return {};
    case HeaderId::kFrom:
    case HeaderId::kTo:
    case HeaderId::kReferTo:
    case HeaderId::kReferredBy: {
      if (const char* err = ParseNameAddr(value, scratch_, options_.bare_ipv6_hosts)) {
        return bad(err);
      }
      if (scratch_.uri.wildcard) return bad("wildcard URI");
      // A repeated From or To overwrites the earlier one.
      if (id == HeaderId::kFrom) {
        AssignSIPAddr(m.from, scratch_.display_name, scratch_.uri);
        m.from_tag = HeaderTag(scratch_.params);
      } else if (id == HeaderId::kTo) {
        AssignSIPAddr(m.to, scratch_.display_name, scratch_.uri);
        m.to_tag = HeaderTag(scratch_.params);
      }
      return {};
    }
    case HeaderId::kContact:
      return NameAddrList(h, value, true, &m.contact);
    case HeaderId::kRoute:
    case HeaderId::kRecordRoute:
      return NameAddrList(h, value, false, nullptr);
    case HeaderId::kCSeq: {
      std::size_t i = 0;
      while (i < value.size() && text::IsDigit(value[i])) ++i;
      auto num = text::ParseDigits(value.substr(0, i), kMaxCSeq);
      if (!num || i == value.size() || !text::IsSpaceTab(value[i])) {
        return bad("bad sequence number");
      }
      const std::string_view method = text::TrimSpaceTab(value.substr(i));
      if (method.empty()) return bad("missing method");
      t.has_cseq = true;
      t.cseq_num = static_cast<std::uint32_t>(*num);
      t.cseq_method = method;
      return {};
    }
    case HeaderId::kVia: {
      const char* err = nullptr;
      bool any = false;
      SplitCommas(value, [&](std::string_view piece) {
        if (piece.empty()) return true;
        any = true;
        std::string canonical;
        if ((err = ParseVia(piece, canonical, scratch_.params, options_.bare_ipv6_hosts)) !=
            nullptr) {
          return false;
        }
        m.via.push_back(std::move(canonical));
        return true;
      });
      if (err == nullptr && !any) err = "empty value";
      if (err != nullptr) return bad(err);
      return {};
    }
    case HeaderId::kMaxForwards:
      if (!text::ParseDigits(value, UINT32_MAX)) return bad("not a number");
      return {};
    case HeaderId::kContentLength: {
      auto n = text::ParseDigits(value, UINT64_MAX);
      if (!n) return bad("not a number");
      if (!t.has_content_length) t.content_length = *n;
      t.has_content_length = true;
      return {};
    }
    case HeaderId::kReason:
      if (auto reason = ParseReasonHeader(value)) m.reasons.push_back(std::move(*reason));
      return {};
    case HeaderId::kUserAgent:
      if (!t.has_user_agent) t.user_agent = value;
      t.has_user_agent = true;
      return {};
  }
  return {};
}

void Parser::Fill(Message& m, const Typed& t) {
  m.call_id = t.call_id;
  if (t.has_cseq) {
    m.cseq_num = t.cseq_num;
    m.cseq_method = t.cseq_method;
  }
  m.user_agent = t.user_agent;
  m.content_type = t.content_type;
}

// The same lines ExtractRawHeaders() finds in the data, taken from the lines already cut: in a
// message that parsed, every line of the header block ends in CR LF, every line that is not a
// continuation has a colon and a non-empty name, and names and values are trimmed alike.
void Parser::FillHeaders(Message& m) const {
  const std::span<const RawLine> lines = lines_;
  std::size_t bytes = 0;
  for (const RawLine& h : lines) bytes += h.name.size() + h.first_value.size();
  m.headers.Reserve(lines.size(), bytes);
  for (const RawLine& h : lines) m.headers.Add(h.name, h.first_value);
}

base::Result<Message> Parser::Run() {
  // One Message built in place in the result, which the caller receives without a move.
  base::Result<Message> out;
  if (auto st = Parse(*out); !st) out = tl::unexpected(std::move(st.error()));
  return out;
}

base::Status Parser::Parse(Message& m) {
  std::string_view start;
  if (auto st = ReadLines(start); !st) return st;
  if (auto st = ParseStartLine(start, m); !st) return st;
  const std::size_t header_end = pos_;

  Typed t;
  for (const RawLine& h : lines_) {
    std::string_view value = h.value;
    if (h.folded) value = unfolded_.emplace_front(Unfold(h.value));
    if (auto st = TypeHeader(h, value, t, m); !st) return st;
  }

  std::string_view body = data_.substr(header_end);
  if (t.has_content_length) {
    if (t.content_length > body.size()) {
      return base::Fail(ParseError("Content-Length " + std::to_string(t.content_length) +
                                   " exceeds the " + std::to_string(body.size()) +
                                   " body bytes present"));
    }
    body = body.substr(0, t.content_length);
  }
  Fill(m, t);
  m.body = body;
  FillHeaders(m);
  return {};
}

}  // namespace

Message::Message() = default;

bool MaybeSIP(std::string_view data) {
  if (HasSIPPrefix(data)) return true;
  std::size_t i = 0;
  while (i < data.size() && IsToken(data[i])) ++i;
  return i > 0 && i < data.size() && data[i] == ' ';
}

base::Result<Message> Parse(std::string_view data, const ParseOptions& o) {
  // Nearly every datagram is refused here: its error shares one text instead of allocating.
  static const std::string not_sip("parse SIP: not a SIP start line");
  if (!MaybeSIP(data)) return base::Fail(base::Error::Fixed(not_sip));
  if (data.size() > kMaxMessageSize) {
    return base::Fail(ParseError("message of " + std::to_string(data.size()) +
                                 " bytes exceeds the 65535-byte limit"));
  }
  return Parser(data, o).Run();
}

base::Result<Message> Parse(std::span<const std::uint8_t> data, const ParseOptions& o) {
  return Parse(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), o);
}

}  // namespace tavrel::sipmsg
