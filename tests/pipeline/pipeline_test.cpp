#include "pipeline/pipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "support/packet_builder.h"

namespace tavrel::pipeline {
namespace {

using namespace std::chrono_literals;
using testsupport::Frame;
using testsupport::FrameBuilder;

constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kT0 = 1'700'000'000 * kSecond;

// Records every call; waits on conditions for the threaded tests.
class FakeRecorder : public Recorder {
 public:
  struct SIP {
    std::string method;
    int64_t status;
    std::string call_id;
    std::string body;
    std::string transport, src, dst;
    base::TimePoint at;
  };
  struct RTP {
    std::vector<uint8_t> payload;
    rtp::MediaAddr dst;
    int64_t capture_ns;
    rtp::Header h;
  };

  base::Status Record(const sipmsg::Message& m, std::string_view transport, std::string_view src,
                      std::string_view dst, base::TimePoint at) override {
    std::lock_guard lk(mu);
    NoteLocked('S');
    sip.push_back({m.method, m.status_code, m.call_id, m.body, std::string(transport),
                   std::string(src), std::string(dst), at});
    cv.notify_all();
    if (!refuse.empty()) return base::Fail(refuse);
    return {};
  }
  void RecordRTP(std::span<const uint8_t> payload, const rtp::MediaAddr& dst, int64_t capture_ns,
                 const rtp::Header& h) override {
    std::lock_guard lk(mu);
    NoteLocked('R');
    rtp.push_back({{payload.begin(), payload.end()}, dst, capture_ns, h});
    cv.notify_all();
  }
  void Flush(base::TimePoint cutoff, base::TimePoint early_cutoff) override {
    std::lock_guard lk(mu);
    flushes.push_back(cutoff);
    early_flushes.push_back(early_cutoff);
    cv.notify_all();
  }

  void AttachPacketThread() override { Note('A'); }
  void Poll() override { Note('P'); }
  void DetachPacketThread() override { Note('D'); }

  // Waits until pred() holds under the lock; false after a generous deadline.
  template <typename Pred>
  bool WaitFor(Pred pred) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 30s, pred);
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<SIP> sip;
  std::vector<RTP> rtp;
  std::vector<base::TimePoint> flushes;
  std::vector<base::TimePoint> early_flushes;
  std::string refuse;  // when set, Record fails with this text

  // Every call in order, with its thread: Attach, Poll, Detach, SIP (Record), RTP.
  struct Event {
    char what;
    std::thread::id thread;
  };
  std::vector<Event> events;
  size_t Count(char what) const {
    return static_cast<size_t>(std::count_if(events.begin(), events.end(),
                                             [what](const Event& e) { return e.what == what; }));
  }

 private:
  void Note(char what) {
    std::lock_guard lk(mu);
    NoteLocked(what);
  }
  void NoteLocked(char what) {
    events.push_back({what, std::this_thread::get_id()});
    cv.notify_all();
  }
};

// A capture source over a frame ring the test fills, as a live capture's reader does; Close
// ends it like a stop of a live capture.
class FakeSource : public capture::Source {
 public:
  capture::ReadResult Read(capture::PacketSink& sink, size_t max,
                           std::chrono::nanoseconds wait) override {
    return ring.Read(sink, max, wait);
  }
  base::Result<capture::CaptureStats> Stats() override {
    return capture::CaptureStats{.received = 7, .dropped = 1, .if_dropped = 0};
  }
  void Close() override { ring.Close(); }
  int LinkType() const override { return packet::kLinkEthernet; }

  capture::FrameRing ring{packet::kLinkEthernet, 0, capture::kDefaultSnapLen};
};

// Frames every TCP payload as one message, like a stream that carries one message per segment,
// and counts the flushes it is asked for.
class FakeAssembler : public TCPAssembler {
 public:
  explicit FakeAssembler(TCPQueue& out) : out_(out) {}
  void Assemble(const tcpstream::Endpoint&, const tcpstream::Endpoint&, const packet::TCP& tcp,
                int64_t capture_ns) override {
    held_.push_back(TCPMessage{{tcp.payload.begin(), tcp.payload.end()}, capture_ns});
  }
  void FlushOlderThan(base::TimePoint) override { ++*older_than_flushes; }
  void FlushAll() override {
    for (auto& m : held_) out_.Send(std::move(m));
    held_.clear();
  }

  int* older_than_flushes = nullptr;

 private:
  TCPQueue& out_;
  std::vector<TCPMessage> held_;  // delivered only by FlushAll, to test the drain
};

std::string Invite(const std::string& call_id, size_t body_size = 0) {
  const std::string body(body_size, 'v');
  return "INVITE sip:bob@example.com SIP/2.0\r\n"
         "Via: SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK776asdhds\r\n"
         "From: <sip:alice@example.com>;tag=1928301774\r\n"
         "To: <sip:bob@example.com>\r\n"
         "Call-ID: " +
         call_id +
         "\r\n"
         "CSeq: 1 INVITE\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

testsupport::TCPFields SIPTCP() {
  testsupport::TCPFields t;
  t.src_port = 5060;
  t.dst_port = 5060;
  return t;
}

testsupport::IPv4Fields UDPFields() {
  testsupport::IPv4Fields f;
  f.src = 0x0A000001;
  f.dst = 0x0A000002;
  f.protocol = 17;
  return f;
}

std::vector<uint8_t> RTPPacket(uint8_t b0, size_t size, uint16_t seq = 1) {
  std::vector<uint8_t> d(size, 0x55);
  d[0] = b0;
  d[1] = 0;  // PCMU
  d[2] = static_cast<uint8_t>(seq >> 8);
  d[3] = static_cast<uint8_t>(seq);
  return d;
}

// Runs a pipeline over packets until the source is drained, on this thread.
struct Harness {
  enum class TCP { kStreams, kFake, kNone };

  explicit Harness(const Config& cfg = {}, TCP tcp = TCP::kStreams) {
    auto src = std::make_unique<FakeSource>();
    source = src.get();
    AssemblerFactory factory = StreamAssemblers();
    if (tcp == TCP::kFake) {
      factory = [this](TCPQueue& out) {
        auto a = std::make_unique<FakeAssembler>(out);
        a->older_than_flushes = &older_than_flushes;
        return a;
      };
    } else if (tcp == TCP::kNone) {
      factory = [](TCPQueue&) { return std::unique_ptr<TCPAssembler>(); };
    }
    p = Pipeline::NewFromSource(std::move(src), rec, cfg, factory);
  }
  void Push(const Frame& f, int64_t ts = kT0) const {
    ASSERT_TRUE(source->ring.Push(ts, static_cast<uint32_t>(f.size()), f));
  }
  void RunToEnd(bool on_capture_time = false) const {
    source->ring.Close();
    std::stop_source stop;
    if (on_capture_time) {
      p->RunOnCaptureTime(stop.get_token());
    } else {
      p->Run(stop.get_token());
    }
  }

  FakeRecorder rec;
  FakeSource* source = nullptr;
  int older_than_flushes = 0;
  std::unique_ptr<Pipeline> p;
};

// Captures the log lines written while it lives, at DEBUG.
struct LogCapture {
  LogCapture() {
    prev = base::log::Level();
    base::log::SetLevel(base::log::kDebug);
    base::log::SetSink([this](std::string_view line) {
      std::lock_guard lk(mu);
      lines.emplace_back(line);
    });
  }
  ~LogCapture() {
    base::log::SetSink({});
    base::log::SetLevel(prev);
  }
  std::vector<std::string> Take() {
    std::lock_guard lk(mu);
    return lines;
  }
  int prev;
  std::mutex mu;
  std::vector<std::string> lines;
};

TEST(PipelineTest, InviteOverUDPReachesRecordWithAddresses) {
  Harness h;
  h.Push(FrameBuilder().From("192.168.1.10", 5060).To("10.20.30.40", 5060).UDP(Invite("c1")));
  h.RunToEnd();
  ASSERT_EQ(h.rec.sip.size(), 1u);
  EXPECT_EQ(h.rec.sip[0].method, "INVITE");
  EXPECT_EQ(h.rec.sip[0].call_id, "c1");
  EXPECT_EQ(h.rec.sip[0].transport, "udp");
  EXPECT_EQ(h.rec.sip[0].src, "192.168.1.10");
  EXPECT_EQ(h.rec.sip[0].dst, "10.20.30.40");
  EXPECT_TRUE(h.rec.rtp.empty());
}

TEST(PipelineTest, FragmentedSIPArrivesOnceInAnyOrder) {
  const std::string msg = Invite("frag-call", 2500);
  const auto frags = FrameBuilder().IPID(99).UDPFragments(testsupport::BytesOf(msg), 1000);
  ASSERT_EQ(frags.size(), 3u);
  std::vector<int> order = {0, 1, 2};
  do {
    Harness h;
    for (int i : order) h.Push(frags[i]);
    h.RunToEnd();
    ASSERT_EQ(h.rec.sip.size(), 1u);
    EXPECT_EQ(h.rec.sip[0].call_id, "frag-call");
    EXPECT_EQ(h.rec.sip[0].body, std::string(2500, 'v'));
    EXPECT_TRUE(h.rec.rtp.empty());
  } while (std::next_permutation(order.begin(), order.end()));
}

TEST(PipelineTest, RTPIsPassedOnWithDestinationTimeAndPayload) {
  Harness h;
  const auto pkt = RTPPacket(0x80, 172, 4242);
  h.Push(FrameBuilder().From("10.9.9.9", 1234).To("10.0.0.5", 40000).UDP(pkt), kT0 + 17);
  h.Push(FrameBuilder().From("172.16.0.1", 7777).To("10.0.0.5", 40000).UDP(pkt), kT0 + 20);
  h.RunToEnd();
  ASSERT_EQ(h.rec.rtp.size(), 2u);
  for (const auto& r : h.rec.rtp) {
    EXPECT_EQ(r.dst.Text(), "10.0.0.5:40000");
    EXPECT_EQ(r.h.sequence_number, 4242);
    EXPECT_EQ(r.payload.size(), 160u);
    EXPECT_EQ(r.h.payload_len, 160);
  }
  EXPECT_EQ(h.rec.rtp[0].capture_ns, kT0 + 17);
  EXPECT_EQ(h.rec.rtp[1].capture_ns, kT0 + 20);
  EXPECT_TRUE(h.rec.sip.empty());
}

TEST(PipelineTest, RTPPayloadBoundaries) {
  Harness h;
  auto padded = RTPPacket(0xA0, 40);  // padding byte larger than the datagram
  padded.back() = 200;
  auto csrc_ext = RTPPacket(0x92, 60);  // two CSRCs and an extension of length 1
  csrc_ext[20 + 2] = 0;
  csrc_ext[20 + 3] = 1;
  for (size_t i = 28; i < csrc_ext.size(); ++i) csrc_ext[i] = static_cast<uint8_t>(i);
  h.Push(FrameBuilder().To("10.0.0.5", 40000).UDP(padded));
  h.Push(FrameBuilder().To("10.0.0.5", 40000).UDP(csrc_ext));
  h.RunToEnd();
  ASSERT_EQ(h.rec.rtp.size(), 2u);
  EXPECT_TRUE(h.rec.rtp[0].payload.empty());
  EXPECT_EQ(h.rec.rtp[0].h.payload_len, 0);
  ASSERT_EQ(h.rec.rtp[1].payload.size(), 60u - 28u);
  EXPECT_EQ(h.rec.rtp[1].payload[0], 28);
}

// The UDP length field decides where the payload ends: 0 means everything, a value past the
// end is clipped, 1 to 7 drops the datagram.
TEST(PipelineTest, UDPLengthField) {
  struct Case {
    const char* name;
    uint16_t length;
    int want_payload;  // -1: dropped
  } cases[] = {
      {"as written", 8 + 172, 172},
      {"zero means the rest", 0, 172},
      {"past the end is clipped", 4000, 172},
      {"shorter than the data", 8 + 100, 100},
      {"below the header", 7, -1},
      {"one", 1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    Frame datagram = FrameBuilder().To("10.0.0.5", 40000).UDPDatagram(RTPPacket(0x80, 172));
    datagram[20 + 4] = static_cast<uint8_t>(c.length >> 8);
    datagram[20 + 5] = static_cast<uint8_t>(c.length);
    h.Push(FrameBuilder().Wrap(datagram));
    h.RunToEnd();
    if (c.want_payload < 0) {
      EXPECT_TRUE(h.rec.rtp.empty());
      continue;
    }
    ASSERT_EQ(h.rec.rtp.size(), 1u);
    EXPECT_EQ(h.rec.rtp[0].payload.size(), static_cast<size_t>(c.want_payload - 12));
  }
}

// Nothing in this set reaches the recorder or writes a log line.
TEST(PipelineTest, UnusableTrafficIsDroppedSilently) {
  LogCapture logs;
  Harness h;
  h.Push(FrameBuilder().UDP(std::string("abcd")));   // 4-byte UDP payload
  h.Push(FrameBuilder().UDP(std::string(40, 'z')));  // neither SIP nor RTP
  std::vector<uint8_t> tiny = {0, 1, 2, 3};          // UDP datagram of 4 bytes
  testsupport::IPv4Fields f = UDPFields();
  h.Push(FrameBuilder().Wrap(testsupport::IPv4Datagram(f, tiny)));
  f.protocol = 1;  // ICMP
  h.Push(FrameBuilder().Wrap(testsupport::IPv4Datagram(f, testsupport::BytesOf(Invite("icmp")))));
  // An IPv6 datagram carrying a SIP INVITE over UDP.
  const std::string sip = Invite("v6");
  std::vector<uint8_t> v6(40 + 8 + sip.size(), 0);
  v6[0] = 0x60;
  v6[4] = static_cast<uint8_t>((8 + sip.size()) >> 8);
  v6[5] = static_cast<uint8_t>(8 + sip.size());
  v6[6] = 17;
  v6[7] = 64;
  v6[40 + 1] = 0xC4;  // ports 5060
  v6[40 + 3] = 0xC4;
  v6[40 + 4] = static_cast<uint8_t>((8 + sip.size()) >> 8);
  v6[40 + 5] = static_cast<uint8_t>(8 + sip.size());
  std::copy(sip.begin(), sip.end(), v6.begin() + 48);
  h.Push(FrameBuilder().Wrap(v6, 0x86DD));
  h.Push(Frame(10, 0xFF));  // garbage frame
  h.RunToEnd();
  EXPECT_TRUE(h.rec.sip.empty());
  EXPECT_TRUE(h.rec.rtp.empty());
  EXPECT_TRUE(logs.Take().empty());
}

// ---- IPv6 (capture_config.ipv6) ----

const auto kCaller6 = testsupport::IPv6Addr("2001:DB8:0:0:0:0:0:10");
const auto kCallee6 = testsupport::IPv6Addr("2001:db8::20");

Config IPv6Config() {
  Config cfg;
  cfg.capture_config.ipv6 = true;
  return cfg;
}

Frame UDP6(const std::string& payload, uint16_t dst_port = 5060,
           std::vector<testsupport::IPv6Extension> ext = {}) {
  const Frame udp =
      testsupport::UDPSegment6(kCaller6, kCallee6, 5060, dst_port, testsupport::BytesOf(payload));
  return FrameBuilder().Wrap(
      testsupport::IPv6Datagram(testsupport::Fields6(kCaller6, kCallee6, 17, std::move(ext)), udp),
      0x86DD);
}

TEST(PipelineTest, IPv6IsIgnoredUnlessTurnedOn) {
  for (const bool on : {false, true}) {
    SCOPED_TRACE(on);
    Harness h(on ? IPv6Config() : Config{});
    h.Push(UDP6(Invite("v6"), 5060, {{0, {}}, {60, {}}}));
    h.Push(
        UDP6(std::string(reinterpret_cast<const char*>(RTPPacket(0x80, 172).data()), 172), 40000));
    h.RunToEnd();
    if (!on) {
      EXPECT_TRUE(h.rec.sip.empty());
      EXPECT_TRUE(h.rec.rtp.empty());
      continue;
    }
    ASSERT_EQ(h.rec.sip.size(), 1u);
    EXPECT_EQ(h.rec.sip[0].call_id, "v6");
    EXPECT_EQ(h.rec.sip[0].transport, "udp");
    EXPECT_EQ(h.rec.sip[0].src, "2001:db8::10");  // RFC 5952, whatever the sender wrote
    EXPECT_EQ(h.rec.sip[0].dst, "2001:db8::20");
    ASSERT_EQ(h.rec.rtp.size(), 1u);
    EXPECT_EQ(h.rec.rtp[0].dst.Text(), "[2001:db8::20]:40000");
    EXPECT_EQ(h.rec.rtp[0].payload.size(), 172u - 12u);
  }
}

TEST(PipelineTest, IPv6FragmentedSIPArrivesOnceInAnyOrder) {
  const std::string msg = Invite("frag6", 2500);
  const Frame udp =
      testsupport::UDPSegment6(kCaller6, kCallee6, 5060, 5060, testsupport::BytesOf(msg));
  const auto frags =
      testsupport::FragmentIPv6(testsupport::Fields6(kCaller6, kCallee6), udp, 0x1234, 1000);
  ASSERT_EQ(frags.size(), 3u);
  std::vector<int> order = {0, 1, 2};
  do {
    Harness h(IPv6Config());
    for (int i : order) h.Push(FrameBuilder().Wrap(frags[i], 0x86DD), kT0 + i);
    h.RunToEnd();
    ASSERT_EQ(h.rec.sip.size(), 1u);
    EXPECT_EQ(h.rec.sip[0].call_id, "frag6");
    EXPECT_EQ(h.rec.sip[0].body.size(), 2500u);
    EXPECT_EQ(h.rec.sip[0].src, "2001:db8::10");
    EXPECT_EQ(h.rec.sip[0].at, base::FromUnixNanos(kT0 + order.back()));
  } while (std::next_permutation(order.begin(), order.end()));
}

// An IPv4-mapped destination is the IPv4 endpoint, as its canonical text says.
TEST(PipelineTest, IPv6MappedDestinationIsTheIPv4Endpoint) {
  Harness h(IPv6Config());
  const auto mapped = testsupport::IPv6Addr("::ffff:10.0.0.5");
  const auto pkt = RTPPacket(0x80, 40);
  const Frame udp = testsupport::UDPSegment6(kCaller6, mapped, 4000, 40000, pkt);
  h.Push(FrameBuilder().Wrap(testsupport::IPv6Datagram(testsupport::Fields6(kCaller6, mapped), udp),
                             0x86DD));
  h.RunToEnd();
  ASSERT_EQ(h.rec.rtp.size(), 1u);
  EXPECT_FALSE(h.rec.rtp[0].dst.v6);
  EXPECT_EQ(h.rec.rtp[0].dst.Text(), "10.0.0.5:40000");
}

// SIP over TCP on IPv6 is reassembled as on IPv4: out-of-order segments, two messages; a
// connection with the same ports between IPv4 addresses is another stream.
TEST(PipelineTest, IPv6SIPOverTCPStreams) {
  Harness h(IPv6Config());
  const std::string a = Invite("tcp6-a"), b = Invite("tcp6-b", 300);
  const std::string bytes = a + b;
  const uint32_t isn = 9000;
  auto seg = [&](uint32_t seq, uint8_t flags, std::string_view data) {
    testsupport::TCPFields t = SIPTCP();
    t.seq = seq;
    t.flags = flags;
    const Frame tcp = testsupport::TCPSegment6(kCaller6, kCallee6, t, testsupport::BytesOf(data));
    return FrameBuilder().Wrap(
        testsupport::IPv6Datagram(testsupport::Fields6(kCaller6, kCallee6, 6), tcp), 0x86DD);
  };
  const uint8_t data = packet::TCP::kACK | packet::TCP::kPSH;
  h.Push(seg(isn, packet::TCP::kSYN, ""), kT0);
  const size_t cut = a.size() + 20;
  h.Push(seg(isn + 1 + static_cast<uint32_t>(cut), data, std::string_view(bytes).substr(cut)),
         kT0 + 1);
  // The same ports between IPv4 hosts: its bytes must not fill the IPv6 stream's gap.
  testsupport::TCPFields v4 = SIPTCP();
  v4.seq = isn + 1;
  h.Push(FrameBuilder().TCP(v4, std::string(cut, 'j')), kT0 + 2);
  h.Push(seg(isn + 1, data, std::string_view(bytes).substr(0, cut)), kT0 + 3);
  h.RunToEnd();
  std::vector<std::string> ids;
  for (const auto& m : h.rec.sip) ids.push_back(m.call_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"tcp6-a", "tcp6-b"}));
  ASSERT_EQ(h.rec.sip.size(), 2u);
  EXPECT_EQ(h.rec.sip[1].body.size(), 300u);
  EXPECT_EQ(h.rec.sip[0].at, base::FromUnixNanos(kT0 + 3));
}

// Phones on IPv6 write URIs with a bare IPv6 host; with IPv6 on they parse, over UDP and TCP.
TEST(PipelineTest, IPv6BareURIHostsParseOnlyWithIPv6On) {
  const std::string msg =
      "INVITE sip:4321@fec0:0:0:0:216:d3ff:fe0d:22c:5060 SIP/2.0\r\n"
      "Via: SIP/2.0/UDP fe80:0:0:0:21a:a0ff:fe07:32e0:5060;branch=z9hG4bKkdjuw8376\r\n"
      "From: <sip:9876@fe80:0:0:0:21a:a0ff:fe07:32e0>;tag=a3bhg\r\n"
      "To: <sip:4321@fec0:0:0:0:216:d3ff:fe0d:22c>\r\n"
      "Contact: <sip:9876@fe80:0:0:0:21a:a0ff:fe07:32e0:5060>\r\n"
      "Call-ID: bare\r\nCSeq: 1 INVITE\r\nContent-Length: 0\r\n\r\n";
  for (const bool on : {false, true}) {
    SCOPED_TRACE(on);
    Harness h(on ? IPv6Config() : Config{});
    h.Push(FrameBuilder().UDP(msg));
    h.Push(FrameBuilder().TCP(SIPTCP(), msg));  // no SYN: delivered by the final flush
    h.RunToEnd();
    EXPECT_EQ(h.rec.sip.size(), on ? 2u : 0u);
  }
}

TEST(PipelineTest, ErrorsAreLoggedAtDebug) {
  LogCapture logs;
  Harness h;
  h.rec.refuse = "no store";
  h.Push(FrameBuilder().UDP(Invite("refused")));
  testsupport::IPv4Fields f = UDPFields();
  f.more_fragments = true;
  const std::vector<uint8_t> four = {1, 2, 3, 4};
  h.Push(FrameBuilder().Wrap(testsupport::IPv4Datagram(f, four)));
  h.RunToEnd();
  const auto lines = logs.Take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("recorder error"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("no store"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("defrag error"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("defrag: fragment too small (handcrafted? 4 < 8)"), std::string::npos)
      << lines[1];
}

TEST(PipelineTest, DefaultsOfZeroConfig) {
  Harness h;
  EXPECT_EQ(h.p->FlushInterval(), 10s);
  EXPECT_EQ(h.p->DialogMaxAge(), 5min);
  EXPECT_EQ(h.p->EarlyDialogMaxAge(), 3min);
  EXPECT_EQ(h.p->DefragMaxAge(), 30s);
  EXPECT_EQ(h.p->Configuration().flush_interval, 0ns);  // kept as given
  const auto st = h.p->Stats();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->received, 7);
  Harness custom(Config{.defrag_max_age = 3s, .flush_interval = 2s, .dialog_max_age = 2h});
  EXPECT_EQ(custom.p->FlushInterval(), 2s);
  EXPECT_EQ(custom.p->DialogMaxAge(), 2h);
  EXPECT_EQ(custom.p->DefragMaxAge(), 3s);
  EXPECT_EQ(custom.p->EarlyDialogMaxAge(), 3min);
  // Calls not answered never stay longer than answered ones.
  Harness short_ttl(Config{.dialog_max_age = 1min, .early_dialog_max_age = 3min});
  EXPECT_EQ(short_ttl.p->EarlyDialogMaxAge(), 1min);
}

// On capture time a tick fires once capture time has moved a flush interval past the last
// one; the recorder's cut-off is the tick less the dialog max age, and fragment trains older
// than 30 seconds are gone by then.
TEST(PipelineTest, MaintenanceOnCaptureTime) {
  const std::string msg = Invite("slow-frags", 1500);
  const auto frags = FrameBuilder().IPID(5).UDPFragments(testsupport::BytesOf(msg), 1000);
  ASSERT_EQ(frags.size(), 2u);
  const Frame rtp = FrameBuilder().To("10.0.0.5", 40000).UDP(RTPPacket(0x80, 20));

  for (const int64_t last_at : {25 * kSecond, 41 * kSecond}) {
    SCOPED_TRACE(last_at);
    Harness h(Config{}, Harness::TCP::kFake);
    h.Push(frags[0], kT0);
    for (int64_t t = kSecond; t < last_at; t += kSecond) h.Push(rtp, kT0 + t);
    h.Push(frags[1], kT0 + last_at);
    h.RunToEnd(true);
    // Ticks at +10, +20 (+30, +40): one per 10 s of capture time.
    ASSERT_EQ(h.rec.flushes.size(), static_cast<size_t>(last_at / (10 * kSecond)));
    EXPECT_EQ(h.rec.flushes[0], base::FromUnixNanos(kT0 + 10 * kSecond) - 5min);
    EXPECT_EQ(h.rec.early_flushes[0], base::FromUnixNanos(kT0 + 10 * kSecond) - 3min);
    EXPECT_EQ(h.older_than_flushes, static_cast<int>(h.rec.flushes.size()));
    // The train survives the ticks at +10 and +20 only.
    EXPECT_EQ(h.rec.sip.size(), last_at < 30 * kSecond ? 1u : 0u);
  }
}

TEST(PipelineTest, MaintenanceOnWallClock) {
  Harness h(Config{.flush_interval = 20ms, .dialog_max_age = 0ns}, Harness::TCP::kFake);
  std::stop_source stop;
  const auto before = std::chrono::system_clock::now();
  std::thread runner([&] { h.p->Run(stop.get_token()); });
  EXPECT_TRUE(h.rec.WaitFor([&] { return h.rec.flushes.size() >= 2; }));
  const auto after = std::chrono::system_clock::now();
  stop.request_stop();
  runner.join();
  std::lock_guard lk(h.rec.mu);
  ASSERT_GE(h.rec.flushes.size(), 2u);
  EXPECT_GE(h.rec.flushes[0], before - 5min);
  EXPECT_LE(h.rec.flushes[0], after - 5min);
  EXPECT_GE(h.older_than_flushes, 2);
}

// After the stop signal the queued packets are processed, the assembler gives up what it
// holds, and the consumer records every framed message before Run returns.
TEST(PipelineTest, StopDrainsQueuedWork) {
  LogCapture logs;
  Harness h(Config{}, Harness::TCP::kFake);
  std::stop_source stop;
  constexpr int kMessages = 300;  // more than tcp_out holds
  for (int i = 0; i < kMessages; ++i) {
    h.Push(FrameBuilder().TCP(SIPTCP(), Invite("tcp-" + std::to_string(i))));
  }
  h.Push(FrameBuilder().TCP(SIPTCP(), std::string("not sip at all")));
  h.Push(FrameBuilder().UDP(Invite("udp-last")));
  std::thread runner([&] { h.p->Run(stop.get_token()); });
  stop.request_stop();
  runner.join();

  ASSERT_EQ(h.rec.sip.size(), kMessages + 1u);
  int tcp = 0;
  for (const auto& s : h.rec.sip) {
    if (s.transport != "tcp") continue;
    EXPECT_EQ(s.call_id, "tcp-" + std::to_string(tcp));  // one stream keeps its order
    EXPECT_EQ(s.src, "");
    EXPECT_EQ(s.dst, "");
    ++tcp;
  }
  EXPECT_EQ(tcp, kMessages);
  const auto lines = logs.Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("tcp sip parse error"), std::string::npos) << lines[0];
}

TEST(PipelineTest, NewReturnsTheCaptureError) {
  FakeRecorder rec;
  Config cfg;
  const auto p = Pipeline::New(cfg, rec);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().Text(), "interface must not be empty");
}

// The tcpstream reassembler behind the seam: a stream that starts with a SYN, carries two
// messages over out-of-order segments (one of them cut into IPv4 fragments) and never ends;
// both messages are recorded by the time Run returns.
TEST(PipelineTest, SIPOverTCPStreams) {
  Harness h;
  const std::string a = Invite("tcp-a"), b = Invite("tcp-b", 1800);
  const std::string bytes = a + b;
  testsupport::TCPFields f = SIPTCP();
  const uint32_t isn = 5000;
  auto seg = [&](size_t from, size_t to) {
    testsupport::TCPFields s = f;
    s.seq = isn + 1 + static_cast<uint32_t>(from);
    return testsupport::BytesOf(std::string_view(bytes).substr(from, to - from));
  };
  testsupport::TCPFields syn = f;
  syn.seq = isn;
  syn.flags = packet::TCP::kSYN;
  h.Push(FrameBuilder().TCP(syn, std::string()), kT0);
  const size_t cut1 = 100, cut2 = a.size() + 50;
  testsupport::TCPFields s2 = f;
  s2.seq = isn + 1 + static_cast<uint32_t>(cut1);
  h.Push(FrameBuilder().TCP(s2, seg(cut1, cut2)), kT0 + 1);  // before its predecessor
  testsupport::TCPFields s1 = f;
  s1.seq = isn + 1;
  h.Push(FrameBuilder().TCP(s1, seg(0, cut1)), kT0 + 2);
  testsupport::TCPFields s3 = f;
  s3.seq = isn + 1 + static_cast<uint32_t>(cut2);
  const Frame last = FrameBuilder().IPID(77).TCPDatagram(s3, seg(cut2, bytes.size()));
  for (const auto& frag : testsupport::FragmentIPv4(last, 1000))
    h.Push(FrameBuilder().Wrap(frag), kT0 + 3);
  h.RunToEnd();
  ASSERT_EQ(h.rec.sip.size(), 2u);
  EXPECT_EQ(h.rec.sip[0].call_id, "tcp-a");
  EXPECT_EQ(h.rec.sip[1].call_id, "tcp-b");
  EXPECT_EQ(h.rec.sip[1].body.size(), 1800u);
  for (const auto& m : h.rec.sip) {
    EXPECT_EQ(m.transport, "tcp");
    EXPECT_EQ(m.src, "");
  }
  // Each message is timed by the segment that completed it: the one filling the gap for the
  // first, the last fragment train for the second.
  EXPECT_EQ(h.rec.sip[0].at, base::FromUnixNanos(kT0 + 2));
  EXPECT_EQ(h.rec.sip[1].at, base::FromUnixNanos(kT0 + 3));
}

// SIP over UDP is timed by its packet's capture time (for a fragmented datagram, the packet
// that completed it), not by when the packet thread got to it.
TEST(PipelineTest, SIPOverUDPCarriesCaptureTime) {
  Harness h;
  h.Push(FrameBuilder().UDP(Invite("udp-a")), kT0 + 5);
  const auto frags =
      FrameBuilder().IPID(9).UDPFragments(testsupport::BytesOf(Invite("udp-b", 1500)), 1000);
  ASSERT_EQ(frags.size(), 2u);
  h.Push(frags[0], kT0 + 6);
  h.Push(frags[1], kT0 + 7);
  h.RunToEnd();
  ASSERT_EQ(h.rec.sip.size(), 2u);
  EXPECT_EQ(h.rec.sip[0].at, base::FromUnixNanos(kT0 + 5));
  EXPECT_EQ(h.rec.sip[1].at, base::FromUnixNanos(kT0 + 7));
}

// The packet thread attaches before its first packet, polls between batches (at least one
// per 256 packets) and detaches last, after the TCP consumer has recorded everything.
TEST(PipelineTest, PacketThreadAttachesPollsAndDetaches) {
  for (const bool on_capture_time : {false, true}) {
    SCOPED_TRACE(on_capture_time ? "capture time" : "wall clock");
    Harness h(Config{}, Harness::TCP::kFake);
    const Frame rtp = FrameBuilder().To("10.0.0.5", 40000).UDP(RTPPacket(0x80, 20));
    for (int i = 0; i < 600; ++i) h.Push(rtp, kT0 + i);
    // Framed only by the final flush, so recorded by the consumer just before the end.
    for (int i = 0; i < 3; ++i)
      h.Push(FrameBuilder().TCP(SIPTCP(), Invite("t" + std::to_string(i))));
    std::thread::id packet_thread;
    std::thread runner([&] {
      packet_thread = std::this_thread::get_id();
      h.RunToEnd(on_capture_time);
    });
    runner.join();

    const auto& ev = h.rec.events;
    ASSERT_GE(ev.size(), 2u);
    EXPECT_EQ(ev.front().what, 'A');
    EXPECT_EQ(ev.back().what, 'D');
    EXPECT_EQ(h.rec.Count('A'), 1u);
    EXPECT_EQ(h.rec.Count('D'), 1u);
    EXPECT_EQ(h.rec.Count('R'), 600u);
    EXPECT_EQ(h.rec.Count('S'), 3u);
    EXPECT_GE(h.rec.Count('P'), 3u);
    for (const auto& e : ev) {
      if (e.what != 'S') {
        EXPECT_EQ(e.thread, packet_thread) << e.what;
      }
    }
  }
}

// A live capture with no traffic still has the recorder polled, again and again, on the
// packet thread, and packets that arrive later are handled as usual.
TEST(PipelineTest, PollsWhileTheCaptureIsIdle) {
  Harness h;
  std::stop_source stop;
  std::thread::id packet_thread;
  std::thread runner([&] {
    packet_thread = std::this_thread::get_id();
    h.p->Run(stop.get_token());
  });
  EXPECT_TRUE(h.rec.WaitFor([&] { return h.rec.Count('P') >= 3; }));
  EXPECT_TRUE(h.rec.rtp.empty());
  h.Push(FrameBuilder().To("10.0.0.5", 40000).UDP(RTPPacket(0x80, 20)));
  EXPECT_TRUE(h.rec.WaitFor([&] { return h.rec.rtp.size() == 1; }));
  stop.request_stop();
  runner.join();
  std::lock_guard lk(h.rec.mu);
  EXPECT_EQ(h.rec.events.front().what, 'A');
  EXPECT_EQ(h.rec.events.back().what, 'D');
  for (const auto& e : h.rec.events) EXPECT_EQ(e.thread, packet_thread) << e.what;
}

TEST(PipelineTest, TCPIsDroppedWithoutAssembler) {
  Harness h(Config{}, Harness::TCP::kNone);
  h.Push(FrameBuilder().TCP(SIPTCP(), Invite("tcp")));
  h.RunToEnd();
  EXPECT_TRUE(h.rec.sip.empty());
}

}  // namespace
}  // namespace tavrel::pipeline
