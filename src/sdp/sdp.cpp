#include "sdp/sdp.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <unordered_set>

#include "base/ip_text.h"
#include "parser.h"

namespace tavrel::sdp {
namespace {

struct StaticEntry {
  std::string_view name;
  uint32_t clock_rate;
};

// The subset of the RFC 3551 static payload types the system knows.
StaticEntry StaticPayload(uint8_t pt) {
  switch (pt) {
    case 0:
      return {"PCMU", 8000};
    case 3:
      return {"GSM", 8000};
    case 4:
      return {"G723", 8000};
    case 8:
      return {"PCMA", 8000};
    case 9:
      return {"G722", 8000};
    case 13:
      return {"CN", 8000};
    case 18:
      return {"G729", 8000};
    default:
      return {"", 0};
  }
}

std::string_view ConnAddr(const std::optional<Connection>& c) {
  return c ? c->address : std::string_view{};
}

std::string_view DirectionFrom(const std::vector<Attribute>& attrs) {
  for (const auto& [key, value] : attrs) {
    if (key == "sendrecv" || key == "sendonly" || key == "recvonly" || key == "inactive") {
      return key;
    }
  }
  return {};
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

bool NoProxyFrom(const std::vector<Attribute>& attrs) {
  return std::any_of(attrs.begin(), attrs.end(), [](const Attribute& a) {
    return a.first == "nortpproxy" && EqualFoldASCII(a.second, "yes");
  });
}

// Payload-type text -> encoding text, sorted by the text; of several rtpmaps for the same
// text the last one wins. A sorted vector rather than a map: one allocation per media section,
// and a lookup per format that stays logarithmic on a hostile body.
class RTPMap {
 public:
  explicit RTPMap(const std::vector<Attribute>& attrs) {
    entries_.reserve(attrs.size());
    for (const auto& [key, value] : attrs) {
      if (key != "rtpmap") continue;
      const size_t sp = value.find(' ');
      if (sp == std::string_view::npos) continue;
      entries_.emplace_back(value.substr(0, sp), value.substr(sp + 1));
    }
    // Stable, so that of equal texts the last written stays last.
    std::stable_sort(entries_.begin(), entries_.end(),
                     [](const Attribute& a, const Attribute& b) { return a.first < b.first; });
  }
  // The encoding of the last rtpmap for pt_text; null when there is none.
  const std::string_view* Find(std::string_view pt_text) const {
    auto it = std::upper_bound(entries_.begin(), entries_.end(), pt_text,
                               [](std::string_view t, const Attribute& a) { return t < a.first; });
    if (it == entries_.begin() || (it - 1)->first != pt_text) return nullptr;
    return &(it - 1)->second;
  }

 private:
  std::vector<Attribute> entries_;
};

// The format texts of an m= line seen so far. A payload type written without leading zeros is
// one bit; texts with leading zeros (which name the same payload type under another text, and
// count as another format) fall back to a set, which plain SDP never needs.
class SeenFormats {
 public:
  // Whether text was new; pt is its value.
  bool Insert(std::string_view text, uint8_t pt) {
    if (text.size() == 1 || text[0] != '0') {
      const uint64_t bit = uint64_t{1} << (pt % 64);
      if (canonical_[pt / 64] & bit) return false;
      canonical_[pt / 64] |= bit;
      return true;
    }
    return other_.insert(text).second;
  }

 private:
  std::array<uint64_t, 4> canonical_{};
  std::unordered_set<std::string_view> other_;
};

template <typename T>
bool ParseDecimal(std::string_view s, T& out) {
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

std::vector<Codec> CodecsFrom(const RawMedia& m) {
  const RTPMap rtpmap(m.attributes);
  SeenFormats seen;
  std::vector<Codec> out;
  out.reserve(m.formats.size());
  for (std::string_view token : m.formats) {
    Codec c;
    // A token that is no payload type names no codec, however often it comes.
    if (!ParseDecimal(token, c.payload_type) || !seen.Insert(token, c.payload_type)) continue;
    if (const std::string_view* enc = rtpmap.Find(token)) {
      const size_t slash = enc->find('/');
      c.name = std::string(enc->substr(0, slash));
      if (slash != std::string_view::npos) {
        std::string_view rate = enc->substr(slash + 1);
        rate = rate.substr(0, rate.find('/'));
        if (!ParseDecimal(rate, c.clock_rate)) c.clock_rate = 0;
      }
    } else {
      const StaticEntry e = StaticPayload(c.payload_type);
      c.name = std::string(e.name);
      c.clock_rate = e.clock_rate;
    }
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

base::Result<SessionDescription> Parse(std::string_view body) {
  if (body.empty()) return base::Fail("empty SDP body");
  auto raw = ParseRaw(body);
  if (!raw) return base::Fail(raw.error().Wrap("parse SDP"));
  const std::string_view session_addr = ConnAddr(raw->connection);
  const std::string_view session_dir = DirectionFrom(raw->attributes);
  SessionDescription sd;
  sd.origin = std::string(raw->origin_address);
  sd.streams.reserve(raw->media.size());
  for (const RawMedia& m : raw->media) {
    const std::string_view addr = ConnAddr(m.connection);
    const std::string_view dir = DirectionFrom(m.attributes);
    MediaStream ms;
    ms.type = std::string(m.type);
    ms.port = m.port;
    ms.addr = std::string(addr.empty() ? session_addr : addr);
    ms.direction = std::string(!dir.empty()           ? dir
                               : !session_dir.empty() ? session_dir
                                                      : "sendrecv");
    ms.codecs = CodecsFrom(m);
    ms.no_proxy = NoProxyFrom(m.attributes);
    sd.streams.push_back(std::move(ms));
  }
  return sd;
}

base::Result<SessionDescription> Parse(std::span<const uint8_t> body) {
  return Parse(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
}

std::string MediaAddress(std::string_view host, uint16_t port, bool ipv6) {
  base::IPTextBuffer buf;
  if (ipv6) {
    if (const auto a = base::ParseIPv6(host)) host = base::FormatIPv6(*a, buf);
  }
  std::string s;
  s.reserve(host.size() + 8);
  if (host.find(':') != std::string_view::npos) {
    s.append("[").append(host).append("]");
  } else {
    s.append(host);
  }
  s.append(":").append(std::to_string(port));
  return s;
}

}  // namespace tavrel::sdp
