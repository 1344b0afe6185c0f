// Parse(): the SIP message parser and the copy of its results into a Message.
//
// The parser works on views into the input: it cuts the start line and the header lines, checks
// the typed headers (a value that does not parse rejects the whole message), and only then
// copies what the Message keeps. Nothing is allocated before the first bytes have been checked
// to look like a start line, so non-SIP datagrams cost a few byte comparisons.
#include <array>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>

#include "sipmsg/address.h"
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

struct NamedHeader {
  std::string_view name;
  HeaderId id;
};

constexpr std::array<NamedHeader, 22> kHeaderNames{{
    {"content-type", HeaderId::kContentType},
    {"c", HeaderId::kContentType},
    {"from", HeaderId::kFrom},
    {"f", HeaderId::kFrom},
    {"to", HeaderId::kTo},
    {"t", HeaderId::kTo},
    {"contact", HeaderId::kContact},
    {"m", HeaderId::kContact},
    {"call-id", HeaderId::kCallID},
    {"i", HeaderId::kCallID},
    {"cseq", HeaderId::kCSeq},
    {"via", HeaderId::kVia},
    {"v", HeaderId::kVia},
    {"max-forwards", HeaderId::kMaxForwards},
    {"content-length", HeaderId::kContentLength},
    {"l", HeaderId::kContentLength},
    {"route", HeaderId::kRoute},
    {"record-route", HeaderId::kRecordRoute},
    {"refer-to", HeaderId::kReferTo},
    {"referred-by", HeaderId::kReferredBy},
    {"reason", HeaderId::kReason},
    {"user-agent", HeaderId::kUserAgent},
}};

HeaderId identify(std::string_view name) {
  for (const NamedHeader& h : kHeaderNames) {
    if (h.name.size() == name.size() && text::equalFold(h.name, name)) return h.id;
  }
  return HeaderId::kOther;
}

constexpr std::array<bool, 256> kTokenTable = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = text::isTokenChar(static_cast<unsigned char>(c));
  return t;
}();

inline bool isToken(char c) {
  return kTokenTable[static_cast<unsigned char>(c)];
}

bool hasSIPPrefix(std::string_view s) {
  return s.size() >= 3 && (s.substr(0, 3) == "SIP" || s.substr(0, 3) == "sip");
}

// One header line as cut from the message; value spans its continuation lines when folded.
struct RawLine {
  std::string_view name;
  std::string_view value;
  std::uint32_t lineNo;
  bool folded;
};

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
  const bool quote = value.find_first_of(" \t") != std::string_view::npos;
  if (quote) out.push_back('"');
  out.append(value);
  if (quote) out.push_back('"');
}

// Parses one Via value and appends its canonical text to out.
const char* parseVia(std::string_view v, std::string& out, std::vector<HeaderParam>& params) {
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
    while (i < v.size() && v[i] != ':' && v[i] != ';' && !text::isSpaceTab(v[i])) ++i;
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
  if (port != 0) out.append(":").append(std::to_string(port));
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

// Views of what the typed headers yielded; copied into the Message once the parse succeeded.
struct Typed {
  std::string_view callID;
  bool hasFrom = false, hasTo = false;
  NameAddr from, to;
  std::vector<NameAddr> contacts;
  bool hasCSeq = false;
  std::uint32_t cseqNum = 0;
  std::string_view cseqMethod;
  std::vector<std::string> via;
  std::vector<std::string_view> reasons;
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
  // Cuts the next CR LF terminated line. Fails on a bare LF, a CR not followed by LF, or the
  // end of the data before the header block was closed.
  base::Status nextLine(std::string_view& line);
  base::Status parseStartLine(std::string_view line, Message& m);
  base::Status readHeaderLines();
  base::Status typeHeader(const RawLine& h, std::string_view value, Typed& t);
  base::Status nameAddrList(const RawLine& h, std::string_view value, bool wildcardOK,
                            std::vector<NameAddr>* keep);
  static void fill(Message& m, Typed& t);

  std::string_view data_;
  std::size_t pos_ = 0;
  std::uint32_t lineNo_ = 0;
  std::vector<RawLine> lines_;
  std::deque<std::string> unfolded_;  // storage for folded values; deque keeps them in place
  std::vector<HeaderParam> scratchParams_;
};

base::Status Parser::nextLine(std::string_view& line) {
  ++lineNo_;
  const auto* begin = data_.data() + pos_;
  const void* nl = std::memchr(begin, '\n', data_.size() - pos_);
  if (nl == nullptr) {
    return base::fail(lineError(lineNo_, "header block not closed by an empty line"));
  }
  const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(nl) - data_.data());
  if (end == pos_ || data_[end - 1] != '\r') {
    return base::fail(lineError(lineNo_, "line ends with LF without CR"));
  }
  line = data_.substr(pos_, end - 1 - pos_);
  if (line.find('\r') != std::string_view::npos) {
    return base::fail(lineError(lineNo_, "CR not followed by LF"));
  }
  pos_ = end + 1;
  return {};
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

base::Status Parser::readHeaderLines() {
  std::string_view line;
  for (;;) {
    if (auto st = nextLine(line); !st) return st;
    if (line.empty()) return {};
    if (text::isSpaceTab(line.front())) {
      if (lines_.empty())
        return base::fail(lineError(lineNo_, "continuation line before any header"));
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
    lines_.push_back(RawLine{name, text::trimSpace(line.substr(colon + 1)), lineNo_, false});
  }
}

base::Status Parser::nameAddrList(const RawLine& h, std::string_view value, bool wildcardOK,
                                  std::vector<NameAddr>* keep) {
  const char* err = nullptr;
  bool any = false;
  NameAddr na;
  splitCommas(value, [&](std::string_view piece) {
    if (piece.empty()) return true;
    any = true;
    na = NameAddr{};
    if ((err = parseNameAddr(piece, na)) != nullptr) return false;
    if (na.uri.wildcard && !wildcardOK) {
      err = "wildcard URI";
      return false;
    }
    if (keep != nullptr) keep->push_back(std::move(na));
    return true;
  });
  if (err == nullptr && !any) err = "missing URI";
  if (err != nullptr) return base::fail(lineError(h.lineNo, std::string(h.name) + ": " + err));
  return {};
}

base::Status Parser::typeHeader(const RawLine& h, std::string_view value, Typed& t) {
  const auto bad = [&](std::string_view what) {
    return base::fail(
        lineError(h.lineNo, std::string(h.name) + ": " + std::string(what), value, true));
  };
  switch (identify(h.name)) {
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
      NameAddr na;
      if (const char* err = parseNameAddr(value, na)) return bad(err);
      if (na.uri.wildcard) return bad("wildcard URI");
      const HeaderId id = identify(h.name);
      if (id == HeaderId::kFrom) t.from = std::move(na), t.hasFrom = true;
      if (id == HeaderId::kTo) t.to = std::move(na), t.hasTo = true;
      return {};
    }
    case HeaderId::kContact:
      return nameAddrList(h, value, true, &t.contacts);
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
        if ((err = parseVia(piece, canonical, scratchParams_)) != nullptr) return false;
        t.via.push_back(std::move(canonical));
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
      t.reasons.push_back(value);
      return {};
    case HeaderId::kUserAgent:
      if (!t.hasUserAgent) t.userAgent = value;
      t.hasUserAgent = true;
      return {};
  }
  return {};
}

void Parser::fill(Message& m, Typed& t) {
  m.CallID = t.callID;
  if (t.hasFrom) {
    m.From = sipAddrFrom(t.from.displayName, t.from.uri);
    m.FromTag = headerTag(t.from.params);
  }
  if (t.hasTo) {
    m.To = sipAddrFrom(t.to.displayName, t.to.uri);
    m.ToTag = headerTag(t.to.params);
  }
  m.Contact.reserve(t.contacts.size());
  for (const NameAddr& c : t.contacts) m.Contact.push_back(sipAddrFrom(c.displayName, c.uri));
  for (std::string_view r : t.reasons) {
    if (auto reason = parseReasonHeader(r)) m.Reasons.push_back(std::move(*reason));
  }
  if (t.hasCSeq) {
    m.CSeqNum = t.cseqNum;
    m.CSeqMethod = t.cseqMethod;
  }
  m.Via = std::move(t.via);
  m.UserAgent = t.userAgent;
  m.ContentType = t.contentType;
}

base::Result<Message> Parser::run() {
  Message m;
  std::string_view start;
  if (auto st = nextLine(start); !st) return tl::unexpected(st.error());
  if (auto st = parseStartLine(start, m); !st) return tl::unexpected(st.error());
  lines_.reserve(24);
  if (auto st = readHeaderLines(); !st) return tl::unexpected(st.error());
  const std::size_t headerEnd = pos_;

  Typed t;
  for (const RawLine& h : lines_) {
    std::string_view value = h.value;
    if (h.folded) value = unfolded_.emplace_back(unfold(h.value));
    if (auto st = typeHeader(h, value, t); !st) return tl::unexpected(st.error());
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
  m.Headers = extractRawHeaders(data_.substr(0, headerEnd));
  return m;
}

}  // namespace

bool MaybeSIP(std::string_view data) {
  if (hasSIPPrefix(data)) return true;
  std::size_t i = 0;
  while (i < data.size() && isToken(data[i])) ++i;
  return i > 0 && i < data.size() && data[i] == ' ';
}

base::Result<Message> Parse(std::string_view data) {
  if (!MaybeSIP(data)) return base::fail(parseError("not a SIP start line"));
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
