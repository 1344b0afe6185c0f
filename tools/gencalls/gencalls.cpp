/*
 * Writes a pcap capture of made-up SIP calls, each with signalling and up to two RTP streams, over
 * IPv4 or IPv6. WriteCalls checks the options, builds a Call for each index with its SIP messages
 * ready as text, then merges the calls through a queue keyed by the time of their next packet.
 * Each round lets one Call emit: FrameMaker builds the frame and Writer appends it as a record.
 * Random draws derive from the seed and the call index, so their order decides the output. Close
 * comes last and reports write errors.
 */
#include "gencalls/gencalls.h"

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <numbers>
#include <queue>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/ip_text.h"

namespace tavrel::gencalls {
namespace {

constexpr int64_t kMs = 1'000'000;
constexpr int64_t kPacketInterval = 20 * kMs;
constexpr size_t kSamplesPerPacket = 160;  // 20 ms at 8000 Hz
constexpr uint16_t kSIPPort = 5060;

// splitmix64: small, fast and the same on every platform, so a seed always gives the same file.
class Rng {
 public:
  explicit Rng(uint64_t seed) : s_(seed) {}
  uint64_t Next() {
    uint64_t z = (s_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // Keeps the top 53 bits, which a double holds exactly, and scales them to 0 up to but not
  // including 1. A test of Unit() < share is thus never true for share 0 and always true for share
  // 1.
  double Unit() { return static_cast<double>(Next() >> 11) * 0x1.0p-53; }

 private:
  uint64_t s_;
};

// Encodes a linear sample as G.711 mu-law. The bias ensures a set bit at position 7 or above,
// whose place gives the exponent; the four bits below it are the mantissa, and the byte is
// inverted. Sample 1000 becomes 1132, exponent 3, mantissa 1, so 0x31 inverts to 0xCE; sample 0
// gives 0xFF, the byte used for silent streams.
uint8_t LinearToMulaw(int sample) {
  constexpr int kBias = 0x84;
  constexpr int kClip = 32635;
  const int sign = sample < 0 ? 0x80 : 0;
  int magnitude = sample < 0 ? -sample : sample;
  if (magnitude > kClip) magnitude = kClip;
  magnitude += kBias;
  int exponent = 7;
  for (int mask = 0x4000; (magnitude & mask) == 0 && exponent > 0; mask >>= 1) --exponent;
  const int mantissa = (magnitude >> (exponent + 3)) & 0x0F;
  return static_cast<uint8_t>(~(sign | (exponent << 4) | mantissa));
}

// 20 ms of a 400 Hz tone (a whole number of periods, so every packet may carry the same).
std::array<uint8_t, kSamplesPerPacket> ToneFrame() {
  std::array<uint8_t, kSamplesPerPacket> f{};
  for (size_t i = 0; i < f.size(); ++i) {
    // 400 Hz at 8000 samples a second is 20 samples a period, so 160 samples hold 8 periods and
    // the first peak of 6000 falls on i = 5.
    const double v =
        6000.0 * std::sin(2.0 * std::numbers::pi * 400.0 * static_cast<double>(i) / 8000.0);
    f[i] = LinearToMulaw(static_cast<int>(std::lround(v)));
  }
  return f;
}

// The text of an address: dotted decimal, or the canonical IPv6 text of IPv6Of.
std::string AddrText(uint32_t ip, bool ipv6) {
  base::IPTextBuffer buf;
  return std::string(ipv6 ? base::FormatIPv6(IPv6Of(ip), buf) : base::FormatIPv4(ip, buf));
}

// The host of a URI or Via header: IPv6 in brackets.
std::string URIHost(uint32_t ip, bool ipv6) {
  if (!ipv6) return AddrText(ip, false);
  std::string s = "[";
  return s.append(AddrText(ip, true)).append("]");
}

std::string Hex(uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

struct Endpoint {
  uint32_t ip = 0;  // of its media
  uint16_t rtp_port = 0;
  std::string user;
  std::string tag;
  uint32_t sip_ip = 0;  // of its SIP
};

constexpr uint8_t kPCMU = 0;
constexpr uint8_t kTelephoneEvent = 101;

// One direction of one call's media.
struct Stream {
  uint32_t src_ip = 0, dst_ip = 0;
  uint16_t src_port = 0, dst_port = 0;
  int64_t nominal = 0;  // when the next packet is due on a steady 20 ms clock
  int64_t next = 0;     // when it is captured (later than nominal when it is late)
  uint64_t sent = 0;    // packets due so far, lost ones included
  uint64_t left = 0;
  uint32_t ssrc = 0;
  uint16_t seq = 0;
  uint32_t ts = 0;
  // Asks for the marker bit on the next packet written. A lost packet does not clear it.
  bool first = true;
  bool silent = false;
  bool lossy = false;
  Rng loss{0};
  // Scripted faults of a media case.
  bool drop_every_20th = false;
  // Must not exceed the 20 ms interval, or the packet after a late one would be due before it and
  // the records would leave time order.
  int64_t late_every_other_ns = 0;
  uint64_t dtmf_first = 0;
  bool swap_first_two = false;
  uint64_t new_ssrc_at = 0;  // 0: never
  Rng restart{0};
};

struct SIPEvent {
  int64_t at = 0;
  bool from_caller = true;
  std::string text;
};

class Writer {
 public:
  static base::Result<Writer> Open(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
      return base::Fail("write " + base::Quote(path) + ": " + base::ErrnoText(errno));
    Writer w(f, path);
    // Classic pcap, little-endian, nanosecond time stamps, Ethernet, snap length 65535.
    const uint32_t header[6] = {0xA1B23C4D, 0x00040002, 0, 0, 65535, 1};
    w.Put(header, sizeof header);
    return w;
  }
  Writer(Writer&& o) noexcept : f_(std::exchange(o.f_, nullptr)), path_(std::move(o.path_)) {}
  ~Writer() {
    if (f_ != nullptr) std::fclose(f_);
  }

  void Record(int64_t ns, const std::vector<uint8_t>& frame) {
    // Seconds and the nanoseconds within them, then the captured and the original length, which
    // are equal because frames are not cut. 1'500'000'000 ns gives 1 and 500'000'000.
    const uint32_t rec[4] = {
        static_cast<uint32_t>(ns / 1'000'000'000), static_cast<uint32_t>(ns % 1'000'000'000),
        static_cast<uint32_t>(frame.size()), static_cast<uint32_t>(frame.size())};
    Put(rec, sizeof rec);
    Put(frame.data(), frame.size());
  }

  base::Status Close() {
    // Taking the file out keeps the destructor from closing it again, so Close may be called only
    // once. The result of fclose counts, as the last buffered bytes are written there.
    std::FILE* f = std::exchange(f_, nullptr);
    if (!ok_ || std::fclose(f) != 0) {
      return base::Fail("write " + base::Quote(path_) + ": " + base::ErrnoText(errno));
    }
    return {};
  }

 private:
  Writer(std::FILE* f, std::string path) : f_(f), path_(std::move(path)) {
    // A 1 MiB buffer gathers many small records into one write. setvbuf has to come before the
    // first output to the stream.
    std::setvbuf(f_, nullptr, _IOFBF, 1 << 20);
  }
  void Put(const void* p, size_t n) {
    if (ok_ && std::fwrite(p, 1, n, f_) != n) ok_ = false;
  }

  std::FILE* f_;
  std::string path_;
  bool ok_ = true;
};

// Builds Ethernet/IPv4/UDP frames (the IPv4 identification counts up per frame), or
// Ethernet/IPv6/UDP frames with the addresses of IPv6Of.
class FrameMaker {
 public:
  explicit FrameMaker(bool ipv6) : ipv6_(ipv6) {}

  // The result refers to f_ and is overwritten by the next call, so it must be used before then.
  // The length fields have 16 bits, so n must leave room for the headers they count.
  const std::vector<uint8_t>& UDP(uint32_t src, uint32_t dst, uint16_t sport, uint16_t dport,
                                  const uint8_t* payload, size_t n) {
    return ipv6_ ? UDP6(src, dst, sport, dport, payload, n)
                 : UDP4(src, dst, sport, dport, payload, n);
  }

 private:
  const std::vector<uint8_t>& UDP6(uint32_t src, uint32_t dst, uint16_t sport, uint16_t dport,
                                   const uint8_t* payload, size_t n) {
    f_.assign(14 + 40 + 8, 0);
    static constexpr uint8_t kMacs[12] = {0x02, 0, 0, 0, 0, 0x02, 0x02, 0, 0, 0, 0, 0x01};
    std::memcpy(f_.data(), kMacs, sizeof kMacs);
    f_[12] = 0x86;
    f_[13] = 0xDD;
    uint8_t* ip = f_.data() + 14;
    ip[0] = 0x60;
    // The IPv6 payload length leaves out the 40 byte IP header: 172 bytes of RTP give 180, where
    // the IPv4 total length is 200.
    Put16(ip + 4, static_cast<uint16_t>(8 + n));
    ip[6] = 17;
    ip[7] = 64;
    const auto s6 = IPv6Of(src), d6 = IPv6Of(dst);
    std::memcpy(ip + 8, s6.data(), 16);
    std::memcpy(ip + 24, d6.data(), 16);
    uint8_t* udp = ip + 40;
    Put16(udp, sport);
    Put16(udp + 2, dport);
    Put16(udp + 4, static_cast<uint16_t>(8 + n));
    // May move the buffer, so ip and udp are not valid after this and the lines below start from
    // f_.data() again.
    f_.insert(f_.end(), payload, payload + n);
    // The checksum is mandatory over IPv6: the pseudo header, then the UDP header and data.
    uint32_t sum = 17 + static_cast<uint32_t>(8 + n);
    const auto add = [&sum](const uint8_t* p, size_t len) {
      for (size_t i = 0; i + 1 < len; i += 2) sum += static_cast<uint32_t>((p[i] << 8) | p[i + 1]);
      if (len % 2 == 1) sum += static_cast<uint32_t>(p[len - 1] << 8);
    };
    add(f_.data() + 14 + 8, 32);
    add(f_.data() + 14 + 40, 8 + n);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    const auto check = static_cast<uint16_t>(~sum);
    // In UDP a checksum of 0 means none was computed, so a computed 0 is sent as its equal,
    // 0xFFFF.
    Put16(f_.data() + 14 + 40 + 6, check == 0 ? 0xFFFF : check);
    return f_;
  }

  const std::vector<uint8_t>& UDP4(uint32_t src, uint32_t dst, uint16_t sport, uint16_t dport,
                                   const uint8_t* payload, size_t n) {
    f_.assign(14 + 20 + 8, 0);
    static constexpr uint8_t kMacs[12] = {0x02, 0, 0, 0, 0, 0x02, 0x02, 0, 0, 0, 0, 0x01};
    std::memcpy(f_.data(), kMacs, sizeof kMacs);
    f_[12] = 0x08;
    uint8_t* ip = f_.data() + 14;
    ip[0] = 0x45;
    Put16(ip + 2, static_cast<uint16_t>(20 + 8 + n));
    // Counts across all calls that share this FrameMaker and wraps to 0 after 65535.
    Put16(ip + 4, ++id_);
    ip[8] = 64;
    ip[9] = 17;
    Put32(ip + 12, src);
    Put32(ip + 16, dst);
    uint32_t sum = 0;
    // The checksum field at ip + 10 is still 0 here, as the sum requires.
    for (int i = 0; i < 20; i += 2) sum += static_cast<uint32_t>((ip[i] << 8) | ip[i + 1]);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    Put16(ip + 10, static_cast<uint16_t>(~sum));
    uint8_t* udp = ip + 20;
    Put16(udp, sport);
    Put16(udp + 2, dport);
    Put16(udp + 4, static_cast<uint16_t>(8 + n));  // checksum 0: none, allowed over IPv4
    f_.insert(f_.end(), payload, payload + n);
    return f_;
  }

  static void Put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
  }
  static void Put32(uint8_t* p, uint32_t v) {
    Put16(p, static_cast<uint16_t>(v >> 16));
    Put16(p + 2, static_cast<uint16_t>(v));
  }

  const bool ipv6_;
  std::vector<uint8_t> f_;
  uint16_t id_ = 0;
};

// One call: its SIP messages, built whole by the constructor, and the state of its two RTP
// streams. The user asks NextTime for the next moment and passes it to Emit, which handles one
// event, until NextTime returns false.
class Call {
 public:
  Call(const Options& o, int index, Summary& sum) : ipv6_(o.ipv6) {
    // Each call has its own generator, so its draws do not depend on how many calls there are.
    // Tags, stream numbers, shares and loss seeds are drawn in a fixed order; a draw added between
    // them changes the files made from a given seed.
    Rng rng(o.seed * 0x100000001B3ULL + static_cast<uint64_t>(index));
    // The OR needs n to fit 16 bits, which the limit of 65000 calls ensures. Index 299 gives n =
    // 300, 0x12C, and the caller address 10.1.1.44.
    const uint32_t n = static_cast<uint32_t>(index) + 1;
    caller_ = {0x0A010000 | n, static_cast<uint16_t>(16384 + 2 * (index % 8192)),
               "alice" + std::to_string(index), Hex(rng.Next()).substr(0, 10)};
    callee_ = {0x0A020000 | n, static_cast<uint16_t>(32768 + 2 * (index % 8192)),
               "bob" + std::to_string(index), Hex(rng.Next()).substr(0, 10)};
    caller_.sip_ip =
        o.peers > 0 ? 0x0A030000 | static_cast<uint32_t>(index % o.peers + 1) : caller_.ip;
    callee_.sip_ip =
        o.peers > 0 ? 0x0A040000 | static_cast<uint32_t>(index % o.peers + 1) : callee_.ip;
    call_id_ = "gencalls-" + std::to_string(o.seed) + "-" + std::to_string(index) + "@" +
               AddrText(caller_.ip, ipv6_);

    // Starts are evenly spaced and the last falls one step short of the spread: 10 s over 4 calls
    // gives 0, 2.5, 5 and 7.5 s.
    const int64_t start =
        o.start_ns + (o.calls > 1 ? o.spread.count() / o.calls * index : int64_t{0});
    const int64_t answer = start + 2000 * kMs;
    const int64_t media_start = answer + 40 * kMs;
    // Rounds down to whole packets: 50 ms of media gives 2, less than 20 ms gives none.
    const auto packets = static_cast<uint64_t>(o.media.count() / kPacketInterval);
    const int64_t media_end = media_start + static_cast<int64_t>(packets) * kPacketInterval;

    // Events must be added in time order, since NextTime and Emit look only at the one at
    // sip_next_.
    sip_.push_back({start, true, Request("INVITE", 1, "INVITE", true)});
    sip_.push_back({start + 100 * kMs, false, Response("180 Ringing", 1, "INVITE", false)});
    sip_.push_back({answer, false, Response("200 OK", 1, "INVITE", true)});
    sip_.push_back({answer + 20 * kMs, true, Request("ACK", 1, "ACK", false)});
    uint32_t bye_cseq = 2;
    // The hold exchange ends 5 ms before the media starts and uses CSeq 2, so BYE moves on to 3.
    if (o.media_case == MediaCase::kHold) {
      sip_.push_back({answer + 25 * kMs, true, Request("INVITE", 2, "INVITE", true, "sendonly")});
      sip_.push_back({answer + 30 * kMs, false, Response("200 OK", 2, "INVITE", true, "recvonly")});
      sip_.push_back({answer + 35 * kMs, true, Request("ACK", 2, "ACK", false)});
      bye_cseq = 3;
    }
    // Later than the last packet of either stream: the callee's, 5 ms behind and at most 10 ms
    // late, is due by media_end - 5 ms.
    sip_.push_back({media_end + 20 * kMs, true, Request("BYE", bye_cseq, "BYE", false)});
    sip_.push_back({media_end + 40 * kMs, false, Response("200 OK", bye_cseq, "BYE", false)});

    for (int dir = 0; dir < 2; ++dir) {
      const Endpoint& from = dir == 0 ? caller_ : callee_;
      const Endpoint& to = dir == 0 ? callee_ : caller_;
      Stream& s = streams_[dir];
      s.src_ip = from.ip;
      s.dst_ip = to.ip;
      s.src_port = from.rtp_port;
      s.dst_port = to.rtp_port;
      // The 5 ms offset keeps the two directions from being due at the same moment.
      s.nominal = s.next = media_start + dir * 5 * kMs;
      s.left = packets;
      s.ssrc = static_cast<uint32_t>(rng.Next());
      s.seq = static_cast<uint16_t>(rng.Next());
      s.ts = static_cast<uint32_t>(rng.Next());
      // Drawn even when the share is 0, so changing one share leaves the later draws as they were.
      s.silent = rng.Unit() < o.silent_share;
      s.lossy = rng.Unit() < o.lossy_share;
      s.loss = Rng(rng.Next());
      sum.silent_streams += s.silent;
      sum.lossy_streams += s.lossy;
      // Seeded from the stream itself, so the random draws of every other option stay as they
      // were.
      s.restart = Rng((uint64_t{s.ssrc} << 16) | s.seq);
    }
    Script(o.media_case, packets);
  }

  // Time of the next packet; false when the call is over.
  bool NextTime(int64_t& at) const {
    bool any = false;
    auto consider = [&](int64_t t) {
      if (!any || t < at) at = t;
      any = true;
    };
    if (sip_next_ < sip_.size()) consider(sip_[sip_next_].at);
    for (const Stream& s : streams_) {
      if (s.left > 0) consider(s.next);
    }
    return any;
  }

  // Writes the packet due at `at`.
  void Emit(int64_t at, Writer& w, FrameMaker& fm, const std::array<uint8_t, 160>& tone,
            Summary& sum) {
    // SIP goes first on a tie. One call of Emit handles one event, so the other stays due at the
    // same time and comes out on a later round.
    if (sip_next_ < sip_.size() && sip_[sip_next_].at == at) {
      const SIPEvent& e = sip_[sip_next_++];
      const Endpoint& from = e.from_caller ? caller_ : callee_;
      const Endpoint& to = e.from_caller ? callee_ : caller_;
      const auto& frame = fm.UDP(from.sip_ip, to.sip_ip, kSIPPort, kSIPPort,
                                 reinterpret_cast<const uint8_t*>(e.text.data()), e.text.size());
      w.Record(at, frame);
      ++sum.packets;
      ++sum.sip_messages;
      sum.bytes += frame.size();
      return;
    }
    for (Stream& s : streams_) {
      if (s.left == 0 || s.next != at) continue;
      const uint64_t k = s.sent;  // this packet's place in the stream
      // Sequence numbers start afresh with the new SSRC while the time stamp runs on.
      if (s.new_ssrc_at != 0 && k == s.new_ssrc_at) {
        s.ssrc = static_cast<uint32_t>(s.restart.Next());
        s.seq = static_cast<uint16_t>(s.restart.Next());
        s.first = true;
      }
      // The scripted loss hits k = 10, 30, 50 and so on. The loss generator is drawn from only for
      // lossy streams.
      const bool lost =
          (s.lossy && s.loss.Unit() < loss_rate_) || (s.drop_every_20th && k % 20 == 10);
      if (lost) {
        ++sum.rtp_lost;
      } else {
        // Swapping the first two packets' numbers and times is what arriving swapped looks like.
        const int swap = !s.swap_first_two || k > 1 ? 0 : k == 0 ? 1 : -1;
        // With a stream starting at 100, the numbers go out as 101, 100, 102. The time stamps
        // shift by 160 along with them, while the capture times stay in order.
        const auto seq = static_cast<uint16_t>(s.seq + swap);
        const uint32_t ts =
            s.ts + static_cast<uint32_t>(swap * static_cast<int>(kSamplesPerPacket));
        const uint8_t pt = k < s.dtmf_first ? kTelephoneEvent : kPCMU;
        std::array<uint8_t, 12 + kSamplesPerPacket> pkt{};
        pkt[0] = 0x80;
        pkt[1] = static_cast<uint8_t>((s.first ? 0x80 : 0x00) | pt);  // marker on the first
        pkt[2] = static_cast<uint8_t>(seq >> 8);
        pkt[3] = static_cast<uint8_t>(seq);
        for (int i = 0; i < 4; ++i) {
          pkt[4 + i] = static_cast<uint8_t>(ts >> (24 - 8 * i));
          pkt[8 + i] = static_cast<uint8_t>(s.ssrc >> (24 - 8 * i));
        }
        if (s.silent) {
          std::memset(pkt.data() + 12, 0xFF, kSamplesPerPacket);
        } else {
          std::memcpy(pkt.data() + 12, tone.data(), kSamplesPerPacket);
        }
        const auto& frame =
            fm.UDP(s.src_ip, s.dst_ip, s.src_port, s.dst_port, pkt.data(), pkt.size());
        w.Record(at, frame);
        ++sum.packets;
        ++sum.rtp_packets;
        sum.bytes += frame.size();
        s.first = false;
      }
      // The stream moves on for a lost packet too, so the loss shows as a gap in the sequence
      // numbers.
      ++s.seq;
      s.ts += kSamplesPerPacket;
      ++s.sent;
      s.nominal += kPacketInterval;
      // The delay is added to the steady clock and does not build up. With 10 ms, packets are
      // captured 0, 30, 40, 70 and 80 ms after the start.
      s.next = s.nominal + (s.sent % 2 == 1 ? s.late_every_other_ns : 0);
      --s.left;
      return;
    }
  }

  void SetLossRate(double r) { loss_rate_ = r; }

 private:
  // Applies a media case to the two streams: [0] toward the callee, [1] toward the caller.
  void Script(MediaCase c, uint64_t packets) {
    Stream& to_callee = streams_[0];
    Stream& to_caller = streams_[1];
    switch (c) {
      case MediaCase::kNone:
        break;
      case MediaCase::kLossToCallee:
        to_callee.drop_every_20th = true;
        break;
      case MediaCase::kJitterToCaller:
        to_caller.late_every_other_ns = 10 * kMs;
        break;
      case MediaCase::kNoneToCaller:
      case MediaCase::kHold:
        to_caller.left = 0;
        break;
      case MediaCase::kReorderedFirst:
        to_callee.swap_first_two = true;
        break;
      case MediaCase::kDTMFFirst:
        to_caller.dtmf_first = 5;
        break;
      case MediaCase::kSSRCChange:
        // Counted in packets due; with fewer than 2 packets the result is 0, which means no
        // change.
        to_callee.new_ssrc_at = packets / 2;
        break;
    }
  }

  std::string SDP(const Endpoint& e, const std::string& direction) const {
    const std::string ip = AddrText(e.ip, ipv6_);
    const std::string in = ipv6_ ? " IN IP6 " : " IN IP4 ";
    // substr(1) drops the leading blank, which the o= line needs and c= must not have.
    return "v=0\r\no=" + e.user + " 1 1" + in + ip + "\r\ns=gencalls\r\nc=" + in.substr(1) + ip +
           "\r\nt=0 0\r\nm=audio " + std::to_string(e.rtp_port) +
           " RTP/AVP 0 8 101\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\n"
           "a=rtpmap:101 telephone-event/8000\r\na=ptime:20\r\na=" +
           direction + "\r\n";
  }

  std::string Headers(uint32_t cseq, const std::string& method, bool to_tag) const {
    return "From: \"" + caller_.user + "\" <sip:" + caller_.user + "@" +
           URIHost(caller_.sip_ip, ipv6_) + ">;tag=" + caller_.tag +
           "\r\nTo: <sip:" + callee_.user + "@" + URIHost(callee_.sip_ip, ipv6_) + ">" +
           (to_tag ? ";tag=" + callee_.tag : std::string()) + "\r\nCall-ID: " + call_id_ +
           "\r\nCSeq: " + std::to_string(cseq) + " " + method + "\r\n";
  }

  std::string WithBody(std::string head, const std::string& body) const {
    if (!body.empty()) head += "Content-Type: application/sdp\r\n";
    return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  std::string Request(const std::string& method, uint32_t cseq, const std::string& cseq_method,
                      bool offer, const std::string& direction = "sendrecv") const {
    const std::string ip = URIHost(caller_.sip_ip, ipv6_);
    // The To tag is left out only of the first INVITE, when the callee has not yet given one.
    std::string m = method + " sip:" + callee_.user + "@" + URIHost(callee_.sip_ip, ipv6_) +
                    " SIP/2.0\r\nVia: SIP/2.0/UDP " + ip + ":5060;branch=z9hG4bK" +
                    call_id_.substr(9, 12) + method + "\r\nMax-Forwards: 70\r\n" +
                    Headers(cseq, cseq_method, method != "INVITE" || cseq > 1) +
                    "Contact: <sip:" + caller_.user + "@" + ip +
                    ":5060>\r\nUser-Agent: gencalls\r\n";
    return WithBody(std::move(m), offer ? SDP(caller_, direction) : std::string());
  }

  std::string Response(const std::string& status, uint32_t cseq, const std::string& method,
                       bool answer, const std::string& direction = "sendrecv") const {
    // A response repeats the caller's Via, so address and branch must be built as in Request;
    // Contact names the callee.
    const std::string ip = URIHost(caller_.sip_ip, ipv6_);
    std::string m = "SIP/2.0 " + status + "\r\nVia: SIP/2.0/UDP " + ip + ":5060;branch=z9hG4bK" +
                    call_id_.substr(9, 12) + method + "\r\n" + Headers(cseq, method, true) +
                    "Contact: <sip:" + callee_.user + "@" + URIHost(callee_.sip_ip, ipv6_) +
                    ":5060>\r\n";
    return WithBody(std::move(m), answer ? SDP(callee_, direction) : std::string());
  }

  const bool ipv6_;
  Endpoint caller_, callee_;
  std::string call_id_;
  std::vector<SIPEvent> sip_;
  size_t sip_next_ = 0;
  std::array<Stream, 2> streams_;
  double loss_rate_ = 0;
};

}  // namespace

std::array<uint8_t, 16> IPv6Of(uint32_t ipv4) {
  return {0x20,
          0x01,
          0x0d,
          0xb8,
          0,
          0,
          0,
          0,
          0,
          0,
          0,
          0,
          static_cast<uint8_t>(ipv4 >> 24),
          static_cast<uint8_t>(ipv4 >> 16),
          static_cast<uint8_t>(ipv4 >> 8),
          static_cast<uint8_t>(ipv4)};
}

std::optional<MediaCase> MediaCaseNamed(std::string_view name) {
  static constexpr std::pair<std::string_view, MediaCase> kNames[] = {
      {"none", MediaCase::kNone},
      {"loss-to-callee", MediaCase::kLossToCallee},
      {"jitter-to-caller", MediaCase::kJitterToCaller},
      {"none-to-caller", MediaCase::kNoneToCaller},
      {"hold", MediaCase::kHold},
      {"reordered-first", MediaCase::kReorderedFirst},
      {"dtmf-first", MediaCase::kDTMFFirst},
      {"ssrc-change", MediaCase::kSSRCChange},
  };
  for (const auto& [n, c] : kNames) {
    if (n == name) return c;
  }
  return std::nullopt;
}

base::Status Validate(const Options& o) {
  // The limits on calls and peers keep index + 1 and the peer number within the low 16 bits of the
  // addresses built by Call.
  if (o.calls < 1 || o.calls > 65000) return base::Fail("gencalls: calls must be 1 to 65000");
  if (o.media.count() < 0) return base::Fail("gencalls: media duration must not be negative");
  if (o.spread.count() < 0) return base::Fail("gencalls: spread must not be negative");
  for (const auto& [name, v] : {std::pair{"silent share", o.silent_share},
                                {"lossy share", o.lossy_share},
                                {"loss rate", o.loss_rate}}) {
    // Written as a negated range so that NaN, which fails both comparisons, is refused.
    if (!(v >= 0 && v <= 1))
      return base::Fail(std::string("gencalls: ") + name + " must be 0 to 1");
  }
  if (o.start_ns < 0) return base::Fail("gencalls: start time must not be negative");
  if (o.peers < 0 || o.peers > 65000) return base::Fail("gencalls: peers must be 0 to 65000");
  return {};
}

base::Result<Summary> WriteCalls(const Options& o, const std::string& path) {
  // Comes before Open, which truncates an existing file.
  if (auto st = Validate(o); !st) return base::Fail(st.error());
  auto w = Writer::Open(path);
  if (!w) return base::Fail(w.error());

  Summary sum;
  std::vector<Call> calls;
  calls.reserve(static_cast<size_t>(o.calls));
  for (int i = 0; i < o.calls; ++i) {
    calls.emplace_back(o, i, sum);
    calls.back().SetLossRate(o.loss_rate);
  }
  // Merge the calls by the time of their next packet; ties go to the lower call index.
  using Due = std::pair<int64_t, int>;
  // std::greater puts the earliest time on top. A call has at most one entry, pushed again after
  // its Emit, so the queue never outgrows the number of calls.
  std::priority_queue<Due, std::vector<Due>, std::greater<>> due;
  for (int i = 0; i < o.calls; ++i) {
    int64_t at = 0;
    if (calls[static_cast<size_t>(i)].NextTime(at)) due.push({at, i});
  }
  FrameMaker fm(o.ipv6);
  const auto tone = ToneFrame();
  while (!due.empty()) {
    const auto [at, i] = due.top();
    due.pop();
    Call& c = calls[static_cast<size_t>(i)];
    c.Emit(at, *w, fm, tone, sum);
    int64_t next = 0;
    if (c.NextTime(next)) due.push({next, i});
  }
  // Buffered writes can fail as late as this, so the summary is returned only after Close
  // succeeds.
  if (auto st = w->Close(); !st) return base::Fail(st.error());
  return sum;
}

}  // namespace tavrel::gencalls
