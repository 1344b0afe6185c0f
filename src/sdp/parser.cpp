#include "sdp/parser.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <string>

#include "base/format.h"

namespace tavrel::sdp {
namespace {

constexpr std::array<std::string_view, 5> kMediaTypes = {"audio", "video", "text", "application",
                                                         "message"};
constexpr std::array<std::string_view, 16> kTransportTokens = {
    "UDP",  "RTP", "AVP",  "SAVP", "SAVPF", "TLS", "DTLS",   "SCTP",
    "AVPF", "TCP", "MSRP", "BFCP", "UDT",   "IX",  "MRCPv2", "FEC"};

template <size_t N>
bool oneOf(const std::array<std::string_view, N>& set, std::string_view s) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

// Space-separated fields; runs of spaces count as one separator.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == ' ') {
      ++i;
      continue;
    }
    const size_t end = std::min(s.find(' ', i), s.size());
    out.push_back(s.substr(i, end - i));
    i = end;
  }
  return out;
}

template <typename T>
bool parseUnsigned(std::string_view s, T& out) {
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

Attribute attribute(std::string_view v) {
  const size_t colon = v.find(':');
  if (colon == std::string_view::npos || colon == 0) return {v, {}};
  return {v.substr(0, colon), v.substr(colon + 1)};
}

// Order of the line types at session level; -1 for a type that cannot appear there. t and r
// share a rank: r may only follow t or r.
int sessionRank(char t) {
  switch (t) {
    case 'v':
      return 0;
    case 'o':
      return 1;
    case 's':
      return 2;
    case 'i':
      return 3;
    case 'u':
      return 4;
    case 'e':
      return 5;
    case 'p':
      return 6;
    case 'c':
      return 7;
    case 'b':
      return 8;
    case 't':
    case 'r':
      return 9;
    case 'z':
      return 10;
    case 'k':
      return 11;
    case 'a':
      return 12;
    default:
      return -1;
  }
}

int mediaRank(char t) {
  switch (t) {
    case 'i':
      return 1;
    case 'c':
      return 2;
    case 'b':
      return 3;
    case 'k':
      return 4;
    case 'a':
      return 5;
    default:
      return -1;
  }
}

bool sessionRepeats(char t) {
  return t == 'e' || t == 'p' || t == 'b' || t == 't' || t == 'r' || t == 'a';
}
bool mediaRepeats(char t) {
  return t == 'c' || t == 'b' || t == 'a';
}

class LineParser {
 public:
  base::Result<RawSession> run(std::string_view body) {
    size_t pos = 0;
    while (pos < body.size()) {
      size_t end = body.find('\n', pos);
      if (end == std::string_view::npos) end = body.size();
      std::string_view line = body.substr(pos, end - pos);
      pos = end + 1;
      ++lineNo_;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty()) continue;
      if (auto st = onLine(line); !st) return tl::unexpected(st.error());
    }
    if (!sawVersion_) return base::fail("no v= line");
    if (auto st = checkHeader(); !st) return tl::unexpected(st.error());
    return std::move(s_);
  }

 private:
  base::Status onLine(std::string_view line) {
    if (line.size() < 2 || line[1] != '=') return failLine(line, "not a type=value line");
    const char t = line[0];
    const std::string_view value = line.substr(2);
    if (!sawVersion_) {
      if (t != 'v' || value != "0") return failLine(line, "the first line must be v=0");
      sawVersion_ = true;
      last_ = 0;
      lastType_ = 'v';
      return {};
    }
    if (t == 'm') return onMedia(line, value);
    return inMedia_ ? onMediaLine(line, t, value) : onSessionLine(line, t, value);
  }

  base::Status onSessionLine(std::string_view line, char t, std::string_view value) {
    const int rank = sessionRank(t);
    if (rank < 0 || rank == 0) return failLine(line, "unexpected line type at session level");
    if (rank < last_ || (rank == last_ && !sessionRepeats(t))) {
      return failLine(line, "line out of order");
    }
    if (t == 'r' && lastType_ != 't' && lastType_ != 'r') return failLine(line, "r= without t=");
    last_ = rank;
    lastType_ = t;
    switch (t) {
      case 'o':
        return origin(line, value);
      case 's':
        sawName_ = true;
        return {};
      case 'c':
        return connection(line, value, s_.connection);
      case 't':
        return timing(line, value);
      case 'a':
        s_.attributes.push_back(attribute(value));
        return {};
      default:
        return {};
    }
  }

  base::Status onMediaLine(std::string_view line, char t, std::string_view value) {
    const int rank = mediaRank(t);
    if (rank < 0) return failLine(line, "unexpected line type in a media section");
    if (rank < last_ || (rank == last_ && !mediaRepeats(t))) {
      return failLine(line, "line out of order");
    }
    last_ = rank;
    lastType_ = t;
    RawMedia& m = s_.media.back();
    if (t == 'c') {
      std::optional<Connection> c;
      if (auto st = connection(line, value, c); !st) return st;
      if (!m.connection) m.connection = c;
    } else if (t == 'a') {
      m.attributes.push_back(attribute(value));
    }
    return {};
  }

  base::Status onMedia(std::string_view line, std::string_view value) {
    if (auto st = checkHeader(); !st) return st;
    const auto f = fields(value);
    if (f.size() < 3) return failLine(line, "m= needs a media type, a port and a transport");
    if (!oneOf(kMediaTypes, f[0])) return failLine(line, "unsupported media type");
    RawMedia m;
    m.type = f[0];
    const std::string_view portText = f[1].substr(0, f[1].find('/'));
    if (!parseUnsigned(portText, m.port)) return failLine(line, "bad port");
    if (portText.size() < f[1].size()) {
      uint64_t count = 0;
      if (!parseUnsigned(f[1].substr(portText.size() + 1), count)) {
        return failLine(line, "bad port count");
      }
    }
    for (std::string_view proto = f[2];;) {
      const size_t slash = proto.find('/');
      if (!oneOf(kTransportTokens, proto.substr(0, slash))) {
        return failLine(line, "unsupported transport");
      }
      if (slash == std::string_view::npos) break;
      proto.remove_prefix(slash + 1);
    }
    m.formats.assign(f.begin() + 3, f.end());
    s_.media.push_back(std::move(m));
    inMedia_ = true;
    last_ = 0;
    lastType_ = 'm';
    return {};
  }

  base::Status origin(std::string_view line, std::string_view value) {
    const auto f = fields(value);
    if (f.size() != 6) return failLine(line, "o= needs six fields");
    uint64_t n = 0;
    if (!parseUnsigned(f[1], n) || !parseUnsigned(f[2], n)) {
      return failLine(line, "bad session id or version");
    }
    if (f[3] != "IN") return failLine(line, "bad network type");
    if (f[4] != "IP4" && f[4] != "IP6") return failLine(line, "bad address type");
    s_.originAddress = f[5];
    sawOrigin_ = true;
    return {};
  }

  base::Status connection(std::string_view line, std::string_view value,
                          std::optional<Connection>& out) {
    const auto f = fields(value);
    if (f.size() < 2 || f.size() > 3)
      return failLine(line, "c= needs network, address type, address");
    if (f[0] != "IN") return failLine(line, "bad network type");
    if (f[1] != "IP4" && f[1] != "IP6") return failLine(line, "bad address type");
    out = Connection{f[0], f[1], f.size() == 3 ? f[2] : std::string_view{}};
    return {};
  }

  base::Status timing(std::string_view line, std::string_view value) {
    const auto f = fields(value);
    uint64_t n = 0;
    if (f.size() != 2 || !parseUnsigned(f[0], n) || !parseUnsigned(f[1], n)) {
      return failLine(line, "t= needs two unsigned numbers");
    }
    sawTime_ = true;
    return {};
  }

  // The session part is complete: o=, s= and at least one t= were seen.
  base::Status checkHeader() const {
    if (!sawOrigin_) return base::fail("missing o= line");
    if (!sawName_) return base::fail("missing s= line");
    if (!sawTime_) return base::fail("missing t= line");
    return {};
  }

  base::Status failLine(std::string_view line, std::string_view why) const {
    constexpr size_t kShown = 80;
    std::string msg = "line " + std::to_string(lineNo_) + " " +
                      base::quote(line.substr(0, kShown)) + (line.size() > kShown ? "..." : "") +
                      ": " + std::string(why);
    return base::fail(std::move(msg));
  }

  RawSession s_;
  int lineNo_ = 0;
  int last_ = -1;
  char lastType_ = 0;
  bool sawVersion_ = false;
  bool sawOrigin_ = false;
  bool sawName_ = false;
  bool sawTime_ = false;
  bool inMedia_ = false;
};

}  // namespace

base::Result<RawSession> parseRaw(std::string_view body) {
  return LineParser().run(body);
}

}  // namespace tavrel::sdp
