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
    std::string callID;
    std::string body;
    std::string transport, src, dst;
  };
  struct RTP {
    std::vector<uint8_t> payload;
    rtp::MediaAddr dst;
    int64_t captureNs;
    rtp::Header h;
  };

  base::Status Record(const sipmsg::Message& m, std::string_view transport, std::string_view src,
                      std::string_view dst) override {
    std::lock_guard lk(mu_);
    sip.push_back({m.Method, m.StatusCode, m.CallID, m.Body, std::string(transport),
                   std::string(src), std::string(dst)});
    cv_.notify_all();
    if (!refuse.empty()) return base::fail(refuse);
    return {};
  }
  void RecordRTP(std::span<const uint8_t> payload, const rtp::MediaAddr& dst, int64_t captureNs,
                 const rtp::Header& h) override {
    std::lock_guard lk(mu_);
    rtp.push_back({{payload.begin(), payload.end()}, dst, captureNs, h});
  }
  void Flush(base::TimePoint cutoff) override {
    std::lock_guard lk(mu_);
    flushes.push_back(cutoff);
    cv_.notify_all();
  }

  // Waits until pred() holds under the lock; false after a generous deadline.
  template <typename Pred>
  bool waitFor(Pred pred) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 30s, pred);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<SIP> sip;
  std::vector<RTP> rtp;
  std::vector<base::TimePoint> flushes;
  std::string refuse;  // when set, Record fails with this text
};

// A capture source over a queue the test fills; Close ends it like a stop of a live capture.
class FakeSource : public capture::Source {
 public:
  capture::PacketQueue& Packets() override { return q; }
  base::Result<capture::CaptureStats> Stats() override {
    return capture::CaptureStats{.Received = 7, .Dropped = 1, .IfDropped = 0};
  }
  void Close() override { q.close(); }
  int linkType() const override { return packet::kLinkEthernet; }

  capture::PacketQueue q;
};

// Frames every TCP payload as one message, like a stream that carries one message per segment,
// and counts the flushes it is asked for.
class FakeAssembler : public TCPAssembler {
 public:
  explicit FakeAssembler(TCPQueue& out) : out_(out) {}
  void Assemble(const packet::IPv4&, const packet::TCP& tcp, int64_t) override {
    held_.emplace_back(tcp.payload.begin(), tcp.payload.end());
  }
  void FlushOlderThan(base::TimePoint) override { ++*olderThanFlushes; }
  void FlushAll() override {
    for (auto& m : held_) out_.send(std::move(m));
    held_.clear();
  }

  int* olderThanFlushes = nullptr;

 private:
  TCPQueue& out_;
  std::vector<std::vector<uint8_t>> held_;  // delivered only by FlushAll, to test the drain
};

std::string invite(const std::string& callID, size_t bodySize = 0) {
  const std::string body(bodySize, 'v');
  return "INVITE sip:bob@example.com SIP/2.0\r\n"
         "Via: SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK776asdhds\r\n"
         "From: <sip:alice@example.com>;tag=1928301774\r\n"
         "To: <sip:bob@example.com>\r\n"
         "Call-ID: " +
         callID +
         "\r\n"
         "CSeq: 1 INVITE\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

testsupport::TCPFields sipTCP() {
  testsupport::TCPFields t;
  t.srcPort = 5060;
  t.dstPort = 5060;
  return t;
}

testsupport::IPv4Fields udpFields() {
  testsupport::IPv4Fields f;
  f.src = 0x0A000001;
  f.dst = 0x0A000002;
  f.protocol = 17;
  return f;
}

std::vector<uint8_t> rtpPacket(uint8_t b0, size_t size, uint16_t seq = 1) {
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

  explicit Harness(Config cfg = {}, TCP tcp = TCP::kStreams) {
    auto src = std::make_unique<FakeSource>();
    source = src.get();
    AssemblerFactory factory = StreamAssemblers();
    if (tcp == TCP::kFake) {
      factory = [this](TCPQueue& out) {
        auto a = std::make_unique<FakeAssembler>(out);
        a->olderThanFlushes = &olderThanFlushes;
        return a;
      };
    } else if (tcp == TCP::kNone) {
      factory = [](TCPQueue&) { return std::unique_ptr<TCPAssembler>(); };
    }
    p = Pipeline::newFromSource(std::move(src), rec, cfg, factory);
  }
  void push(const Frame& f, int64_t ts = kT0) {
    ASSERT_TRUE(source->q.push(testsupport::makePacket(f, packet::kLinkEthernet, ts)));
  }
  void runToEnd(bool onCaptureTime = false) {
    source->q.close();
    std::stop_source stop;
    if (onCaptureTime) {
      p->RunOnCaptureTime(stop.get_token());
    } else {
      p->Run(stop.get_token());
    }
  }

  FakeRecorder rec;
  FakeSource* source = nullptr;
  int olderThanFlushes = 0;
  std::unique_ptr<Pipeline> p;
};

// Captures the log lines written while it lives, at DEBUG.
struct LogCapture {
  LogCapture() {
    prev = base::log::level();
    base::log::setLevel(base::log::kDebug);
    base::log::setSink([this](std::string_view line) {
      std::lock_guard lk(mu);
      lines.emplace_back(line);
    });
  }
  ~LogCapture() {
    base::log::setSink({});
    base::log::setLevel(prev);
  }
  std::vector<std::string> take() {
    std::lock_guard lk(mu);
    return lines;
  }
  int prev;
  std::mutex mu;
  std::vector<std::string> lines;
};

TEST(PipelineTest, InviteOverUDPReachesRecordWithAddresses) {
  Harness h;
  h.push(FrameBuilder().from("192.168.1.10", 5060).to("10.20.30.40", 5060).udp(invite("c1")));
  h.runToEnd();
  ASSERT_EQ(h.rec.sip.size(), 1u);
  EXPECT_EQ(h.rec.sip[0].method, "INVITE");
  EXPECT_EQ(h.rec.sip[0].callID, "c1");
  EXPECT_EQ(h.rec.sip[0].transport, "udp");
  EXPECT_EQ(h.rec.sip[0].src, "192.168.1.10");
  EXPECT_EQ(h.rec.sip[0].dst, "10.20.30.40");
  EXPECT_TRUE(h.rec.rtp.empty());
}

TEST(PipelineTest, FragmentedSIPArrivesOnceInAnyOrder) {
  const std::string msg = invite("frag-call", 2500);
  const auto frags = FrameBuilder().ipID(99).udpFragments(testsupport::bytesOf(msg), 1000);
  ASSERT_EQ(frags.size(), 3u);
  std::vector<int> order = {0, 1, 2};
  do {
    Harness h;
    for (int i : order) h.push(frags[i]);
    h.runToEnd();
    ASSERT_EQ(h.rec.sip.size(), 1u);
    EXPECT_EQ(h.rec.sip[0].callID, "frag-call");
    EXPECT_EQ(h.rec.sip[0].body, std::string(2500, 'v'));
    EXPECT_TRUE(h.rec.rtp.empty());
  } while (std::next_permutation(order.begin(), order.end()));
}

TEST(PipelineTest, RTPIsPassedOnWithDestinationTimeAndPayload) {
  Harness h;
  const auto pkt = rtpPacket(0x80, 172, 4242);
  h.push(FrameBuilder().from("10.9.9.9", 1234).to("10.0.0.5", 40000).udp(pkt), kT0 + 17);
  h.push(FrameBuilder().from("172.16.0.1", 7777).to("10.0.0.5", 40000).udp(pkt), kT0 + 20);
  h.runToEnd();
  ASSERT_EQ(h.rec.rtp.size(), 2u);
  for (const auto& r : h.rec.rtp) {
    EXPECT_EQ(r.dst.text(), "10.0.0.5:40000");
    EXPECT_EQ(r.h.SequenceNumber, 4242);
    EXPECT_EQ(r.payload.size(), 160u);
    EXPECT_EQ(r.h.PayloadLen, 160);
  }
  EXPECT_EQ(h.rec.rtp[0].captureNs, kT0 + 17);
  EXPECT_EQ(h.rec.rtp[1].captureNs, kT0 + 20);
  EXPECT_TRUE(h.rec.sip.empty());
}

TEST(PipelineTest, RTPPayloadBoundaries) {
  Harness h;
  auto padded = rtpPacket(0xA0, 40);  // padding byte larger than the datagram
  padded.back() = 200;
  auto csrcExt = rtpPacket(0x92, 60);  // two CSRCs and an extension of length 1
  csrcExt[20 + 2] = 0;
  csrcExt[20 + 3] = 1;
  for (size_t i = 28; i < csrcExt.size(); ++i) csrcExt[i] = static_cast<uint8_t>(i);
  h.push(FrameBuilder().to("10.0.0.5", 40000).udp(padded));
  h.push(FrameBuilder().to("10.0.0.5", 40000).udp(csrcExt));
  h.runToEnd();
  ASSERT_EQ(h.rec.rtp.size(), 2u);
  EXPECT_TRUE(h.rec.rtp[0].payload.empty());
  EXPECT_EQ(h.rec.rtp[0].h.PayloadLen, 0);
  ASSERT_EQ(h.rec.rtp[1].payload.size(), 60u - 28u);
  EXPECT_EQ(h.rec.rtp[1].payload[0], 28);
}

// The UDP length field decides where the payload ends: 0 means everything, a value past the
// end is clipped, 1 to 7 drops the datagram.
TEST(PipelineTest, UDPLengthField) {
  struct Case {
    const char* name;
    uint16_t length;
    int wantPayload;  // -1: dropped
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
    Frame datagram = FrameBuilder().to("10.0.0.5", 40000).udpDatagram(rtpPacket(0x80, 172));
    datagram[20 + 4] = static_cast<uint8_t>(c.length >> 8);
    datagram[20 + 5] = static_cast<uint8_t>(c.length);
    h.push(FrameBuilder().wrap(datagram));
    h.runToEnd();
    if (c.wantPayload < 0) {
      EXPECT_TRUE(h.rec.rtp.empty());
      continue;
    }
    ASSERT_EQ(h.rec.rtp.size(), 1u);
    EXPECT_EQ(h.rec.rtp[0].payload.size(), static_cast<size_t>(c.wantPayload - 12));
  }
}

// Nothing in this set reaches the recorder or writes a log line.
TEST(PipelineTest, UnusableTrafficIsDroppedSilently) {
  LogCapture logs;
  Harness h;
  h.push(FrameBuilder().udp(std::string("abcd")));   // 4-byte UDP payload
  h.push(FrameBuilder().udp(std::string(40, 'z')));  // neither SIP nor RTP
  std::vector<uint8_t> tiny = {0, 1, 2, 3};          // UDP datagram of 4 bytes
  testsupport::IPv4Fields f = udpFields();
  h.push(FrameBuilder().wrap(testsupport::ipv4Datagram(f, tiny)));
  f.protocol = 1;  // ICMP
  h.push(FrameBuilder().wrap(testsupport::ipv4Datagram(f, testsupport::bytesOf(invite("icmp")))));
  // An IPv6 datagram carrying a SIP INVITE over UDP.
  const std::string sip = invite("v6");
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
  h.push(FrameBuilder().wrap(v6, 0x86DD));
  h.push(Frame(10, 0xFF));  // garbage frame
  h.runToEnd();
  EXPECT_TRUE(h.rec.sip.empty());
  EXPECT_TRUE(h.rec.rtp.empty());
  EXPECT_TRUE(logs.take().empty());
}

TEST(PipelineTest, ErrorsAreLoggedAtDebug) {
  LogCapture logs;
  Harness h;
  h.rec.refuse = "no store";
  h.push(FrameBuilder().udp(invite("refused")));
  testsupport::IPv4Fields f = udpFields();
  f.moreFragments = true;
  const std::vector<uint8_t> four = {1, 2, 3, 4};
  h.push(FrameBuilder().wrap(testsupport::ipv4Datagram(f, four)));
  h.runToEnd();
  const auto lines = logs.take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("recorder error"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("no store"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("defrag error"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("defrag: fragment too small (handcrafted? 4 < 8)"), std::string::npos)
      << lines[1];
}

TEST(PipelineTest, DefaultsOfZeroConfig) {
  Harness h;
  EXPECT_EQ(h.p->flushInterval(), 10s);
  EXPECT_EQ(h.p->dialogMaxAge(), 5min);
  EXPECT_EQ(h.p->defragMaxAge(), 30s);
  EXPECT_EQ(h.p->config().FlushInterval, 0ns);  // kept as given
  const auto st = h.p->Stats();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->Received, 7);
  Harness custom(Config{.DefragMaxAge = 3s, .FlushInterval = 2s, .DialogMaxAge = 2h});
  EXPECT_EQ(custom.p->flushInterval(), 2s);
  EXPECT_EQ(custom.p->dialogMaxAge(), 2h);
  EXPECT_EQ(custom.p->defragMaxAge(), 3s);
}

// On capture time a tick fires once capture time has moved a flush interval past the last
// one; the recorder's cut-off is the tick less the dialog max age, and fragment trains older
// than 30 seconds are gone by then.
TEST(PipelineTest, MaintenanceOnCaptureTime) {
  const std::string msg = invite("slow-frags", 1500);
  const auto frags = FrameBuilder().ipID(5).udpFragments(testsupport::bytesOf(msg), 1000);
  ASSERT_EQ(frags.size(), 2u);
  const Frame rtp = FrameBuilder().to("10.0.0.5", 40000).udp(rtpPacket(0x80, 20));

  for (const int64_t lastAt : {25 * kSecond, 41 * kSecond}) {
    SCOPED_TRACE(lastAt);
    Harness h(Config{}, Harness::TCP::kFake);
    h.push(frags[0], kT0);
    for (int64_t t = kSecond; t < lastAt; t += kSecond) h.push(rtp, kT0 + t);
    h.push(frags[1], kT0 + lastAt);
    h.runToEnd(true);
    // Ticks at +10, +20 (+30, +40): one per 10 s of capture time.
    ASSERT_EQ(h.rec.flushes.size(), static_cast<size_t>(lastAt / (10 * kSecond)));
    EXPECT_EQ(h.rec.flushes[0], base::fromUnixNanos(kT0 + 10 * kSecond) - 5min);
    EXPECT_EQ(h.olderThanFlushes, static_cast<int>(h.rec.flushes.size()));
    // The train survives the ticks at +10 and +20 only.
    EXPECT_EQ(h.rec.sip.size(), lastAt < 30 * kSecond ? 1u : 0u);
  }
}

TEST(PipelineTest, MaintenanceOnWallClock) {
  Harness h(Config{.FlushInterval = 20ms, .DialogMaxAge = 0ns}, Harness::TCP::kFake);
  std::stop_source stop;
  const auto before = std::chrono::system_clock::now();
  std::thread runner([&] { h.p->Run(stop.get_token()); });
  EXPECT_TRUE(h.rec.waitFor([&] { return h.rec.flushes.size() >= 2; }));
  const auto after = std::chrono::system_clock::now();
  stop.request_stop();
  runner.join();
  std::lock_guard lk(h.rec.mu_);
  ASSERT_GE(h.rec.flushes.size(), 2u);
  EXPECT_GE(h.rec.flushes[0], before - 5min);
  EXPECT_LE(h.rec.flushes[0], after - 5min);
  EXPECT_GE(h.olderThanFlushes, 2);
}

// After the stop signal the queued packets are processed, the assembler gives up what it
// holds, and the consumer records every framed message before Run returns.
TEST(PipelineTest, StopDrainsQueuedWork) {
  LogCapture logs;
  Harness h(Config{}, Harness::TCP::kFake);
  std::stop_source stop;
  constexpr int kMessages = 300;  // more than tcpOut holds
  for (int i = 0; i < kMessages; ++i) {
    h.push(FrameBuilder().tcp(sipTCP(), invite("tcp-" + std::to_string(i))));
  }
  h.push(FrameBuilder().tcp(sipTCP(), std::string("not sip at all")));
  h.push(FrameBuilder().udp(invite("udp-last")));
  std::thread runner([&] { h.p->Run(stop.get_token()); });
  stop.request_stop();
  runner.join();

  ASSERT_EQ(h.rec.sip.size(), kMessages + 1u);
  int tcp = 0;
  for (const auto& s : h.rec.sip) {
    if (s.transport != "tcp") continue;
    EXPECT_EQ(s.callID, "tcp-" + std::to_string(tcp));  // one stream keeps its order
    EXPECT_EQ(s.src, "");
    EXPECT_EQ(s.dst, "");
    ++tcp;
  }
  EXPECT_EQ(tcp, kMessages);
  const auto lines = logs.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("tcp sip parse error"), std::string::npos) << lines[0];
}

TEST(PipelineTest, NewReturnsTheCaptureError) {
  FakeRecorder rec;
  Config cfg;
  const auto p = Pipeline::New(cfg, rec);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().text(), "interface must not be empty");
}

// The tcpstream reassembler behind the seam: a stream that starts with a SYN, carries two
// messages over out-of-order segments (one of them cut into IPv4 fragments) and never ends;
// both messages are recorded by the time Run returns.
TEST(PipelineTest, SIPOverTCPStreams) {
  Harness h;
  const std::string a = invite("tcp-a"), b = invite("tcp-b", 1800);
  const std::string bytes = a + b;
  testsupport::TCPFields f = sipTCP();
  const uint32_t isn = 5000;
  auto seg = [&](size_t from, size_t to) {
    testsupport::TCPFields s = f;
    s.seq = isn + 1 + static_cast<uint32_t>(from);
    return testsupport::bytesOf(std::string_view(bytes).substr(from, to - from));
  };
  testsupport::TCPFields syn = f;
  syn.seq = isn;
  syn.flags = packet::TCP::kSYN;
  h.push(FrameBuilder().tcp(syn, std::string()), kT0);
  const size_t cut1 = 100, cut2 = a.size() + 50;
  testsupport::TCPFields s2 = f;
  s2.seq = isn + 1 + static_cast<uint32_t>(cut1);
  h.push(FrameBuilder().tcp(s2, seg(cut1, cut2)), kT0 + 1);  // before its predecessor
  testsupport::TCPFields s1 = f;
  s1.seq = isn + 1;
  h.push(FrameBuilder().tcp(s1, seg(0, cut1)), kT0 + 2);
  testsupport::TCPFields s3 = f;
  s3.seq = isn + 1 + static_cast<uint32_t>(cut2);
  const Frame last = FrameBuilder().ipID(77).tcpDatagram(s3, seg(cut2, bytes.size()));
  for (const auto& frag : testsupport::fragmentIPv4(last, 1000))
    h.push(FrameBuilder().wrap(frag), kT0 + 3);
  h.runToEnd();
  ASSERT_EQ(h.rec.sip.size(), 2u);
  EXPECT_EQ(h.rec.sip[0].callID, "tcp-a");
  EXPECT_EQ(h.rec.sip[1].callID, "tcp-b");
  EXPECT_EQ(h.rec.sip[1].body.size(), 1800u);
  for (const auto& m : h.rec.sip) {
    EXPECT_EQ(m.transport, "tcp");
    EXPECT_EQ(m.src, "");
  }
}

TEST(PipelineTest, TCPIsDroppedWithoutAssembler) {
  Harness h(Config{}, Harness::TCP::kNone);
  h.push(FrameBuilder().tcp(sipTCP(), invite("tcp")));
  h.runToEnd();
  EXPECT_TRUE(h.rec.sip.empty());
}

}  // namespace
}  // namespace tavrel::pipeline
