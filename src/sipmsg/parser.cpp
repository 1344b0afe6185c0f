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

#include "sipmsg/address.h"
#include "sipmsg/inline_vector.h"
#include "sipmsg/message.h"
#include "sipmsg/text.h"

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

HeaderId identify(std::string_view name) {
  const auto equalFold = text::equalsLowerName;
  switch (name.size()) {
    case 1:
      switch (text::toLowerASCII(name[0])) {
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
      return equalFold(name, "to") ? HeaderId::kTo : HeaderId::kOther;
    case 3:
      return equalFold(name, "via") ? HeaderId::kVia : HeaderId::kOther;
    case 4:
      if (equalFold(name, "from")) return HeaderId::kFrom;
      return equalFold(name, "cseq") ? HeaderId::kCSeq : HeaderId::kOther;
    case 5:
      return equalFold(name, "route") ? HeaderId::kRoute : HeaderId::kOther;
    case 6:
      return equalFold(name, "reason") ? HeaderId::kReason : HeaderId::kOther;
    case 7:
      if (equalFold(name, "call-id")) return HeaderId::kCallID;
      return equalFold(name, "contact") ? HeaderId::kContact : HeaderId::kOther;
    case 8:
      return equalFold(name, "refer-to") ? HeaderId::kReferTo : HeaderId::kOther;
    case 10:
      return equalFold(name, "user-agent") ? HeaderId::kUserAgent : HeaderId::kOther;
    case 11:
      return equalFold(name, "referred-by") ? HeaderId::kReferredBy : HeaderId::kOther;
    case 12:
      if (equalFold(name, "content-type")) return HeaderId::kContentType;
      if (equalFold(name, "max-forwards")) return HeaderId::kMaxForwards;
      return equalFold(name, "record-route") ? HeaderId::kRecordRoute : HeaderId::kOther;
    case 14:
      return equalFold(name, "content-length") ? HeaderId::kContentLength : HeaderId::kOther;
    default:
      return HeaderId::kOther;
  }
}

constexpr std::array<bool, 256> kTokenTable = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = text::isTokenChar(static_cast<unsigned char>(c));
  return t;
}();

constexpr std::array<bool, 256> kHostEnd = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : {':', ';', ' ', '\t'}) t[c] = true;
  return t;
}();

inline bool isToken(char c) {
  return kTokenTable[static_cast<unsigned char>(c)];
}

bool hasSIPPrefix(std::string_view s) {
  return s.size() >= 3 && (s.substr(0, 3) == "SIP" || s.substr(0, 3) == "sip");
}

// Number of LF bytes in s, counted in chunks small enough for byte-wide vector lanes.
std::size_t countLF(std::string_view s) {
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
  std::string_view firstValue;  // the value on the header's own line
  std::uint32_t lineNo = 0;
  bool folded = false;
};

// The header lines of one message. 32 in place cover a typical message (a heap block of this
// size would also slow the allocator down for every small allocation that follows).
using LineList = InlineVector<RawLine, 32>;

base::Error parseError(std::string_view what) {
  std::string t("parse SIP: ");
  t.append(what);
  return base::Error(std::move(t));
}

base::Error lineError(std::uint32_t lineNo, std::string_view what, std::string_view value = {},
                      bool showValue = false) {
  std::string t("line ");
  t.append(std::to_string(lineNo)).append(": ").append(what);
  if (showValue) t.append(" ").append(text::quoteShort(value));
  return parseError(t);
}

// The value of a folded header: its lines trimmed and joined with single spaces.
std::string unfold(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  std::size_t start = 0;
  while (start <= value.size()) {
    std::size_t end = value.find("\r\n", start);
    if (end == std::string_view::npos) end = value.size();
    const std::string_view piece = text::trimSpace(value.substr(start, end - start));
    if (!piece.empty()) {
      if (!out.empty()) out.push_back(' ');
      out.append(piece);
    }
    start = end + 2;
  }
  return out;
}

void appendViaParamValue(std::string& out, std::string_view value) {
  const bool quote = std::any_of(value.begin(), value.end(), text::isSpaceTab);
  if (quote) out.push_back('"');
  out.append(value);
  if (quote) out.push_back('"');
}

// Parses one Via value and appends its canonical text to out.
const char* parseVia(std::string_view v, std::string& out, ParamList& params) {
  std::size_t slash1 = v.find('/');
  if (slash1 == std::string_view::npos) return "Via without protocol";
  const std::size_t slash2 = v.find('/', slash1 + 1);
  if (slash2 == std::string_view::npos) return "Via without transport";
  const std::string_view proto = text::trimSpaceTab(v.substr(0, slash1));
  const std::string_view version = text::trimSpaceTab(v.substr(slash1 + 1, slash2 - slash1 - 1));
  std::size_t i = slash2 + 1;
  while (i < v.size() && text::isSpaceTab(v[i])) ++i;
  const std::size_t transportStart = i;
  while (i < v.size() && isToken(v[i])) ++i;
  const std::string_view transport = v.substr(transportStart, i - transportStart);
  for (std::string_view part : {proto, version, transport}) {
    if (part.empty()) return "Via with empty protocol part";
    for (char c : part) {
      if (!isToken(c)) return "Via with bad protocol";
    }
  }
  if (i == v.size() || !text::isSpaceTab(v[i])) return "Via without sent-by";
  while (i < v.size() && text::isSpaceTab(v[i])) ++i;
  const std::size_t hostStart = i;
  if (i < v.size() && v[i] == '[') {
    const std::size_t close = v.find(']', i);
    if (close == std::string_view::npos) return "Via with unclosed '['";
    i = close + 1;
  } else {
    while (i < v.size() && !kHostEnd[static_cast<unsigned char>(v[i])]) ++i;
  }
  const std::string_view host = v.substr(hostStart, i - hostStart);
  if (host.empty()) return "Via without host";
  std::uint64_t port = 0;
  while (i < v.size() && text::isSpaceTab(v[i])) ++i;
  if (i < v.size() && v[i] == ':') {
    ++i;
    while (i < v.size() && text::isSpaceTab(v[i])) ++i;
    const std::size_t portStart = i;
    while (i < v.size() && text::isDigit(v[i])) ++i;
    auto p = text::parseDigits(v.substr(portStart, i - portStart), 65535);
    if (!p) return "Via with bad port";
    port = *p;
  }
  params.clear();
  if (const char* err = parseParams(v.substr(i), params)) return err;

  out.reserve(v.size() + 8);
  out.append(proto).append("/").append(version).append("/").append(transport);
  out.append(" ").append(host);
  if (port != 0) text::appendPort(out, static_cast<std::uint16_t>(port));
  for (const HeaderParam& p : params) {
    out.push_back(';');
    out.append(p.name);
    if (!p.value.empty()) {
      out.push_back('=');
      appendViaParamValue(out, p.value);
    }
  }
  return nullptr;
}

// What the typed headers yielded beyond what goes straight into the Message.
struct Typed {
  std::string_view callID;
  bool hasCSeq = false;
  std::uint32_t cseqNum = 0;
  std::string_view cseqMethod;
  bool hasUserAgent = false, hasContentType = false;
  std::string_view userAgent, contentType;
  bool hasContentLength = false;
  std::uint64_t contentLength = 0;
};

class Parser {
 public:
  explicit Parser(std::string_view data) : data_(data) {}

  base::Result<Message> run();

 private:
  base::Status parse(Message& m);
  // Cuts the next line at the next CR, which must be followed by LF; false otherwise.
  bool nextLine(std::string_view& line);
  // The error of the first line that does not end in CR LF, found by a slower exact scan.
  base::Error lineEndError() const;
  // Cuts the start line and the header lines up to the empty line.
  base::Status readLines(std::string_view& startLine);
  base::Status parseStartLine(std::string_view line, Message& m);
  base::Status typeHeader(const RawLine& h, std::string_view value, Typed& t, Message& m);
  base::Status nameAddrList(const RawLine& h, std::string_view value, bool wildcardOK,
                            std::vector<SIPAddr>* keep);
  static void fill(Message& m, const Typed& t);
  void fillHeaders(Message& m) const;

  std::string_view data_;
  std::size_t pos_ = 0;
  std::uint32_t lineNo_ = 0;
  LineList lines_;
  std::forward_list<std::string> unfolded_;  // storage for folded values, kept in place
  NameAddr scratch_;                         // reused by every address header
};

bool Parser::nextLine(std::string_view& line) {
  const void* cr = std::memchr(data_.data() + pos_, '\r', data_.size() - pos_);
  if (cr == nullptr) return false;
  const auto end = static_cast<std::size_t>(static_cast<const char*>(cr) - data_.data());
  if (end + 1 >= data_.size() || data_[end + 1] != '\n') return false;
  line = data_.substr(pos_, end - pos_);
  pos_ = end + 2;
  ++lineNo_;
  return true;
}

base::Error Parser::lineEndError() const {
  std::size_t pos = 0;
  for (std::uint32_t lineNo = 1;; ++lineNo) {
    const std::size_t nl = data_.find('\n', pos);
    if (nl == std::string_view::npos) {
      return lineError(lineNo, "header block not closed by an empty line");
    }
    if (nl == pos || data_[nl - 1] != '\r')
      return lineError(lineNo, "line ends with LF without CR");
    const std::string_view line = data_.substr(pos, nl - 1 - pos);
    if (line.find('\r') != std::string_view::npos)
      return lineError(lineNo, "CR not followed by LF");
    if (line.empty()) return parseError("bad line ends");
    pos = nl + 1;
  }
}

base::Status Parser::parseStartLine(std::string_view line, Message& m) {
  const std::size_t sp1 = line.find(' ');
  const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) {
    return base::fail(lineError(1, "start line without three parts", line, true));
  }
  const std::string_view first = line.substr(0, sp1);
  const std::string_view second = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view third = line.substr(sp2 + 1);
  if (third.size() >= 3 && third.find(' ') == std::string_view::npos && hasSIPPrefix(third)) {
    if (first.empty()) return base::fail(lineError(1, "empty method"));
    for (char c : first) {
      if (!isToken(c)) return base::fail(lineError(1, "bad method", first, true));
    }
    std::size_t colon = 0;
    while (colon < second.size() && text::isAlpha(second[colon])) ++colon;
    if (colon == 0 || colon == second.size() || second[colon] != ':') {
      return base::fail(lineError(1, "bad Request-URI", second, true));
    }
    m.Kind = KindRequest;
    m.Method.resize(first.size());
    for (std::size_t i = 0; i < first.size(); ++i) m.Method[i] = text::toUpperASCII(first[i]);
    return {};
  }
  if (hasSIPPrefix(first)) {
    auto code = text::parseDigits(second, 65535);
    if (!code) return base::fail(lineError(1, "bad status code", second, true));
    m.Kind = KindResponse;
    m.StatusCode = static_cast<std::int64_t>(*code);
    m.ReasonPhrase = third;
    return {};
  }
  return base::fail(lineError(1, "neither a request nor a status line", line, true));
}

base::Status Parser::readLines(std::string_view& startLine) {
  if (!nextLine(startLine)) return base::fail(lineEndError());
  std::string_view line;
  for (;;) {
    if (!nextLine(line)) return base::fail(lineEndError());
    if (line.empty()) break;
    if (text::isSpaceTab(line.front())) {
      if (lines_.empty()) {
        return base::fail(lineError(lineNo_, "continuation line before any header"));
      }
      RawLine& last = lines_.back();
      const char* valueStart = last.value.empty() ? line.data() : last.value.data();
      last.value = std::string_view(
          valueStart, static_cast<std::size_t>(line.data() + line.size() - valueStart));
      last.folded = true;
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      return base::fail(lineError(lineNo_, "header line without colon", line, true));
    }
    const std::string_view name = text::trimSpace(line.substr(0, colon));
    if (name.empty()) return base::fail(lineError(lineNo_, "header without name"));
    const std::string_view value = text::trimSpace(line.substr(colon + 1));
    RawLine& l = lines_.emplace_back();
    l.name = name;
    l.value = value;
    l.firstValue = value;
    l.lineNo = lineNo_;
  }
  // Lines were cut at CR LF; an LF anywhere else in the block is a bare one.
  if (countLF(data_.substr(0, pos_)) != lineNo_) return base::fail(lineEndError());
  return {};
}

base::Status Parser::nameAddrList(const RawLine& h, std::string_view value, bool wildcardOK,
                                  std::vector<SIPAddr>* keep) {
  const char* err = nullptr;
  bool any = false;
  splitCommas(value, [&](std::string_view piece) {
    if (piece.empty()) return true;
    any = true;
    if ((err = parseNameAddr(piece, scratch_)) != nullptr) return false;
    if (scratch_.uri.wildcard && !wildcardOK) {
      err = "wildcard URI";
      return false;
    }
    if (keep != nullptr) assignSIPAddr(keep->emplace_back(), scratch_.displayName, scratch_.uri);
    return true;
  });
  if (err == nullptr && !any) err = "missing URI";
  if (err != nullptr) return base::fail(lineError(h.lineNo, std::string(h.name) + ": " + err));
  return {};
}

base::Status Parser::typeHeader(const RawLine& h, std::string_view value, Typed& t, Message& m) {
  const auto bad = [&](std::string_view what) {
    return base::fail(
        lineError(h.lineNo, std::string(h.name) + ": " + std::string(what), value, true));
  };
  const HeaderId id = identify(h.name);
  switch (id) {
    case HeaderId::kOther:
      return {};
    case HeaderId::kCallID:
      if (value.empty()) return bad("empty value");
      t.callID = value;
      return {};
    case HeaderId::kContentType:
      if (value.empty()) return bad("empty value");
      if (!t.hasContentType) t.contentType = value;
      t.hasContentType = true;
      return {};
    case HeaderId::kFrom:
    case HeaderId::kTo:
    case HeaderId::kReferTo:
    case HeaderId::kReferredBy: {
      if (const char* err = parseNameAddr(value, scratch_)) return bad(err);
      if (scratch_.uri.wildcard) return bad("wildcard URI");
      // A repeated From or To overwrites the earlier one.
      if (id == HeaderId::kFrom) {
        assignSIPAddr(m.From, scratch_.displayName, scratch_.uri);
        m.FromTag = headerTag(scratch_.params);
      } else if (id == HeaderId::kTo) {
        assignSIPAddr(m.To, scratch_.displayName, scratch_.uri);
        m.ToTag = headerTag(scratch_.params);
      }
      return {};
    }
    case HeaderId::kContact:
      return nameAddrList(h, value, true, &m.Contact);
    case HeaderId::kRoute:
    case HeaderId::kRecordRoute:
      return nameAddrList(h, value, false, nullptr);
    case HeaderId::kCSeq: {
      std::size_t i = 0;
      while (i < value.size() && text::isDigit(value[i])) ++i;
      auto num = text::parseDigits(value.substr(0, i), kMaxCSeq);
      if (!num || i == value.size() || !text::isSpaceTab(value[i])) {
        return bad("bad sequence number");
      }
      const std::string_view method = text::trimSpaceTab(value.substr(i));
      if (method.empty()) return bad("missing method");
      t.hasCSeq = true;
      t.cseqNum = static_cast<std::uint32_t>(*num);
      t.cseqMethod = method;
      return {};
    }
    case HeaderId::kVia: {
      const char* err = nullptr;
      bool any = false;
      splitCommas(value, [&](std::string_view piece) {
        if (piece.empty()) return true;
        any = true;
        std::string canonical;
        if ((err = parseVia(piece, canonical, scratch_.params)) != nullptr) return false;
        m.Via.push_back(std::move(canonical));
        return true;
      });
      if (err == nullptr && !any) err = "empty value";
      if (err != nullptr) return bad(err);
      return {};
    }
    case HeaderId::kMaxForwards:
      if (!text::parseDigits(value, UINT32_MAX)) return bad("not a number");
      return {};
    case HeaderId::kContentLength: {
      auto n = text::parseDigits(value, UINT64_MAX);
      if (!n) return bad("not a number");
      if (!t.hasContentLength) t.contentLength = *n;
      t.hasContentLength = true;
      return {};
    }
    case HeaderId::kReason:
      if (auto reason = parseReasonHeader(value)) m.Reasons.push_back(std::move(*reason));
      return {};
    case HeaderId::kUserAgent:
      if (!t.hasUserAgent) t.userAgent = value;
      t.hasUserAgent = true;
      return {};
  }
  return {};
}

void Parser::fill(Message& m, const Typed& t) {
  m.CallID = t.callID;
  if (t.hasCSeq) {
    m.CSeqNum = t.cseqNum;
    m.CSeqMethod = t.cseqMethod;
  }
  m.UserAgent = t.userAgent;
  m.ContentType = t.contentType;
}

// The same lines extractRawHeaders() finds in the data, taken from the lines already cut: in a
// message that parsed, every line of the header block ends in CR LF, every line that is not a
// continuation has a colon and a non-empty name, and names and values are trimmed alike.
void Parser::fillHeaders(Message& m) const {
  const std::span<const RawLine> lines = lines_;
  std::size_t bytes = 0;
  for (const RawLine& h : lines) bytes += h.name.size() + h.firstValue.size();
  m.Headers.reserve(lines.size(), bytes);
  for (const RawLine& h : lines) m.Headers.add(h.name, h.firstValue);
}

base::Result<Message> Parser::run() {
  // One Message built in place in the result, which the caller receives without a move.
  base::Result<Message> out;
  if (auto st = parse(*out); !st) out = tl::unexpected(std::move(st.error()));
  return out;
}

base::Status Parser::parse(Message& m) {
  std::string_view start;
  if (auto st = readLines(start); !st) return st;
  if (auto st = parseStartLine(start, m); !st) return st;
  const std::size_t headerEnd = pos_;

  Typed t;
  for (const RawLine& h : lines_) {
    std::string_view value = h.value;
    if (h.folded) value = unfolded_.emplace_front(unfold(h.value));
    if (auto st = typeHeader(h, value, t, m); !st) return st;
  }

  std::string_view body = data_.substr(headerEnd);
  if (t.hasContentLength) {
    if (t.contentLength > body.size()) {
      return base::fail(parseError("Content-Length " + std::to_string(t.contentLength) +
                                   " exceeds the " + std::to_string(body.size()) +
                                   " body bytes present"));
    }
    body = body.substr(0, t.contentLength);
  }
  fill(m, t);
  m.Body = body;
  fillHeaders(m);
  return {};
}

}  // namespace

Message::Message() = default;

bool MaybeSIP(std::string_view data) {
  if (hasSIPPrefix(data)) return true;
  std::size_t i = 0;
  while (i < data.size() && isToken(data[i])) ++i;
  return i > 0 && i < data.size() && data[i] == ' ';
}

base::Result<Message> Parse(std::string_view data) {
  // Nearly every datagram is refused here: its error shares one text instead of allocating.
  static const std::string notSIP("parse SIP: not a SIP start line");
  if (!MaybeSIP(data)) return base::fail(base::Error::fixed(notSIP));
  if (data.size() > kMaxMessageSize) {
    return base::fail(parseError("message of " + std::to_string(data.size()) +
                                 " bytes exceeds the 65535-byte limit"));
  }
  return Parser(data).run();
}

base::Result<Message> Parse(std::span<const std::uint8_t> data) {
  return Parse(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

}  // namespace tavrel::sipmsg
