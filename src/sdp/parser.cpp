/*
 * Checks an SDP body line by line in one forward pass and cuts it into views. ParseRaw runs a
 * fresh LineParser, whose Run splits off the lines and gives each to OnLine, which picks the
 * session or the media handler by whether an m= line has been seen. The order is kept by giving
 * every line type a rank and comparing it with the rank of the line before; an m= line starts the
 * ranking afresh. The first failure ends the pass and becomes the result.
 */
#include "parser.h"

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
// The transport is checked one slash-separated token at a time, so RTP/AVP passes as RTP and AVP.
// How tokens are combined or ordered is not checked.
constexpr std::array<std::string_view, 16> kTransportTokens = {
    "UDP",  "RTP", "AVP",  "SAVP", "SAVPF", "TLS", "DTLS",   "SCTP",
    "AVPF", "TCP", "MSRP", "BFCP", "UDT",   "IX",  "MRCPv2", "FEC"};

// The match is exact, case included: "audio" is found, "Audio" is not.
template <size_t N>
bool OneOf(const std::array<std::string_view, N>& set, std::string_view s) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

// Space-separated fields of s into out (cleared first); runs of spaces count as one separator.
void SplitFields(std::string_view s, std::vector<std::string_view>& out) {
  out.clear();
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == ' ') {
      ++i;
      continue;
    }
    // Without a further space find gives npos, which min turns into the end of the text.
    const size_t end = std::min(s.find(' ', i), s.size());
    out.push_back(s.substr(i, end - i));
    i = end;
  }
}

// Digits only, no sign or blank, and not empty. The width of T sets the upper limit: for a
// uint16_t, "65535" passes and "65536" fails as out of range.
template <typename T>
bool ParseUnsigned(std::string_view s, T& out) {
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Only the first colon splits: "rtpmap:0 PCMU/8000" gives the key "rtpmap" and the value "0
// PCMU/8000". Below this point in the unnamed namespace, Attribute means this function and hides
// the pair type.
Attribute Attribute(std::string_view v) {
  const size_t colon = v.find(':');
  if (colon == std::string_view::npos || colon == 0) return {v, {}};
  return {v.substr(0, colon), v.substr(colon + 1)};
}

// Order of the line types at session level; -1 for a type that cannot appear there. t and r
// share a rank: r may only follow t or r.
int SessionRank(char t) {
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

// Ranks start at 1 because OnMedia sets last_ to 0, so each type listed here may directly follow
// its m= line.
int MediaRank(char t) {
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

// Asked only when a line has the same rank as the one before. Both t and r must be listed, or a
// second t= or an r= after its t= would count as out of order.
bool SessionRepeats(char t) {
  return t == 'e' || t == 'p' || t == 'b' || t == 't' || t == 'r' || t == 'a';
}
bool MediaRepeats(char t) {
  return t == 'c' || t == 'b' || t == 'a';
}

// Attributes a media section usually carries (rtpmap and fmtp lines, ptime, a direction):
// reserved at once rather than grown one doubling at a time.
constexpr size_t kUsualAttributes = 8;
// Fields of the longest usual line: an m= line with a few formats.
constexpr size_t kUsualFields = 12;

class LineParser {
 public:
  // Good for one call per object: the flags and ranks are not reset, and s_ is moved out at the
  // end.
  base::Result<RawSession> Run(std::string_view body) {
    fields_.reserve(kUsualFields);
    size_t pos = 0;
    while (pos < body.size()) {
      size_t end = body.find('\n', pos);
      if (end == std::string_view::npos) end = body.size();
      std::string_view line = body.substr(pos, end - pos);
      pos = end + 1;
      // Counted before blank lines are skipped, so the number in an error matches the line's place
      // in the body.
      ++line_no_;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty()) continue;
      if (auto st = OnLine(line); !st) return tl::unexpected(st.error());
    }
    // Reached without a version only when every line was blank, since OnLine refuses any other
    // first line.
    if (!saw_version_) return base::Fail("no v= line");
    // Decides the case of a body without m= lines; with one, OnMedia has already made this check.
    if (auto st = CheckHeader(); !st) return tl::unexpected(st.error());
    // A member is not moved on return by itself; without the move its vectors would be copied.
    return std::move(s_);
  }

 private:
  base::Status OnLine(std::string_view line) {
    if (line.size() < 2 || line[1] != '=') return FailLine(line, "not a type=value line");
    const char t = line[0];
    const std::string_view value = line.substr(2);
    if (!saw_version_) {
      if (t != 'v' || value != "0") return FailLine(line, "the first line must be v=0");
      saw_version_ = true;
      last_ = 0;
      last_type_ = 'v';
      return {};
    }
    // Taken before the rank checks, because an m= line may follow any line once the version is
    // seen.
    if (t == 'm') return OnMedia(line, value);
    return in_media_ ? OnMediaLine(line, t, value) : OnSessionLine(line, t, value);
  }

  base::Status OnSessionLine(std::string_view line, char t, std::string_view value) {
    const int rank = SessionRank(t);
    if (rank < 0 || rank == 0) return FailLine(line, "unexpected line type at session level");
    // After b= (rank 8) a c= (rank 7) is refused, while a second b= is fine.
    if (rank < last_ || (rank == last_ && !SessionRepeats(t))) {
      return FailLine(line, "line out of order");
    }
    // The ranks alone would let r= come straight after s=, as 9 is above 2.
    if (t == 'r' && last_type_ != 't' && last_type_ != 'r') return FailLine(line, "r= without t=");
    last_ = rank;
    last_type_ = t;
    switch (t) {
      case 'o':
        return Origin(line, value);
      case 's':
        saw_name_ = true;
        return {};
      case 'c':
        return ParseConnection(line, value, s_.connection);
      case 't':
        return Timing(line, value);
      case 'a':
        s_.attributes.push_back(Attribute(value));
        return {};
      default:
        return {};
    }
  }

  base::Status OnMediaLine(std::string_view line, char t, std::string_view value) {
    const int rank = MediaRank(t);
    if (rank < 0) return FailLine(line, "unexpected line type in a media section");
    if (rank < last_ || (rank == last_ && !MediaRepeats(t))) {
      return FailLine(line, "line out of order");
    }
    last_ = rank;
    last_type_ = t;
    // Never empty here: in_media_ is set only after OnMedia has added a section.
    RawMedia& m = s_.media.back();
    if (t == 'c') {
      // Later c= lines are parsed too, so a malformed one still fails the body, but only the first
      // is kept.
      std::optional<Connection> c;
      if (auto st = ParseConnection(line, value, c); !st) return st;
      if (!m.connection) m.connection = c;
    } else if (t == 'a') {
      m.attributes.push_back(Attribute(value));
    }
    return {};
  }

  base::Status OnMedia(std::string_view line, std::string_view value) {
    // The first m= line closes the session part, so a missing o=, s= or t= can no longer turn up.
    if (auto st = CheckHeader(); !st) return st;
    const auto& f = Fields(value);
    if (f.size() < 3) return FailLine(line, "m= needs a media type, a port and a transport");
    if (!OneOf(kMediaTypes, f[0])) return FailLine(line, "unsupported media type");
    RawMedia m;
    m.attributes.reserve(kUsualAttributes);
    m.type = f[0];
    // For "49170/2" the port is "49170" and the count "2". The count must be a number but is not
    // kept; "49170/" fails on its empty count.
    const std::string_view port_text = f[1].substr(0, f[1].find('/'));
    if (!ParseUnsigned(port_text, m.port)) return FailLine(line, "bad port");
    if (port_text.size() < f[1].size()) {
      uint64_t count = 0;
      if (!ParseUnsigned(f[1].substr(port_text.size() + 1), count)) {
        return FailLine(line, "bad port count");
      }
    }
    for (std::string_view proto = f[2];;) {
      const size_t slash = proto.find('/');
      if (!OneOf(kTransportTokens, proto.substr(0, slash))) {
        return FailLine(line, "unsupported transport");
      }
      if (slash == std::string_view::npos) break;
      proto.remove_prefix(slash + 1);
    }
    // Copies the views out of the shared field buffer, which the next line overwrites. The list is
    // empty when the line has just three fields.
    m.formats.assign(f.begin() + 3, f.end());
    s_.media.push_back(std::move(m));
    in_media_ = true;
    last_ = 0;
    last_type_ = 'm';
    return {};
  }

  // Both numbers go into the same n and are dropped; only their form and 64-bit range matter.
  base::Status Origin(std::string_view line, std::string_view value) {
    const auto& f = Fields(value);
    if (f.size() != 6) return FailLine(line, "o= needs six fields");
    uint64_t n = 0;
    if (!ParseUnsigned(f[1], n) || !ParseUnsigned(f[2], n)) {
      return FailLine(line, "bad session id or version");
    }
    if (f[3] != "IN") return FailLine(line, "bad network type");
    if (f[4] != "IP4" && f[4] != "IP6") return FailLine(line, "bad address type");
    s_.origin_address = f[5];
    saw_origin_ = true;
    return {};
  }

  // Writes out only on success. Two fields are enough: the address is then empty, and Parse falls
  // back to the session address for a media section.
  base::Status ParseConnection(std::string_view line, std::string_view value,
                               std::optional<Connection>& out) {
    const auto& f = Fields(value);
    if (f.size() < 2 || f.size() > 3)
      return FailLine(line, "c= needs network, address type, address");
    if (f[0] != "IN") return FailLine(line, "bad network type");
    if (f[1] != "IP4" && f[1] != "IP6") return FailLine(line, "bad address type");
    out = Connection{f[0], f[1], f.size() == 3 ? f[2] : std::string_view{}};
    return {};
  }

  base::Status Timing(std::string_view line, std::string_view value) {
    const auto& f = Fields(value);
    uint64_t n = 0;
    if (f.size() != 2 || !ParseUnsigned(f[0], n) || !ParseUnsigned(f[1], n)) {
      return FailLine(line, "t= needs two unsigned numbers");
    }
    saw_time_ = true;
    return {};
  }

  // The session part is complete: o=, s= and at least one t= were seen.
  base::Status CheckHeader() const {
    if (!saw_origin_) return base::Fail("missing o= line");
    if (!saw_name_) return base::Fail("missing s= line");
    if (!saw_time_) return base::Fail("missing t= line");
    return {};
  }

  // Run has already counted the line at hand, so line_no_ names it. At most 80 bytes of it are
  // quoted, which bounds the message for a very long line.
  base::Status FailLine(std::string_view line, std::string_view why) const {
    constexpr size_t kShown = 80;
    std::string msg = "line " + std::to_string(line_no_) + " " +
                      base::Quote(line.substr(0, kShown)) + (line.size() > kShown ? "..." : "") +
                      ": " + std::string(why);
    return base::Fail(std::move(msg));
  }

  // The fields of the line at hand, in a buffer that every line of the body reuses.
  const std::vector<std::string_view>& Fields(std::string_view value) {
    SplitFields(value, fields_);
    return fields_;
  }

  RawSession s_;
  // Each call of Fields replaces the contents, so a handler must be done with its fields before it
  // calls Fields again.
  std::vector<std::string_view> fields_;
  int line_no_ = 0;
  // Rank of the latest line in the current part: -1 before v=, and 0 again after each m= line.
  int last_ = -1;
  char last_type_ = 0;
  bool saw_version_ = false;
  bool saw_origin_ = false;
  bool saw_name_ = false;
  bool saw_time_ = false;
  // Never goes back to false, so no session-level line is accepted after the first m=.
  bool in_media_ = false;
};

}  // namespace

base::Result<RawSession> ParseRaw(std::string_view body) {
  return LineParser().Run(body);
}

}  // namespace tavrel::sdp
