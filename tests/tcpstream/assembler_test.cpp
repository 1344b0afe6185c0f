#include "tcpstream/assembler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "support/packet_builder.h"

namespace tavrel::tcpstream {
namespace {

using packet::TCP;
constexpr uint8_t kData = TCP::kACK | TCP::kPSH;
constexpr int64_t kSec = 1'000'000'000;

const std::string kInvite =
    "INVITE sip:bob@example.com SIP/2.0\r\nCall-ID: abc\r\nContent-Length: 5\r\n\r\nhello";
const std::string kOk = "SIP/2.0 200 OK\r\nCall-ID: abc\r\nl: 0\r\n\r\n";

struct Flow {
  uint32_t src = 0x0A000001, dst = 0x0A000002;
  uint16_t src_port = 40000, dst_port = 5060;
  Flow Reverse() const { return {dst, src, dst_port, src_port}; }
};

class AssemblerTest : public ::testing::Test {
 protected:
  explicit AssemblerTest(Limits limits = {}) : asm_(q_, limits) {}

  void Seg(const Flow& f, uint32_t seq, uint8_t flags, std::string_view payload,
           int64_t ts = kSec) {
    packet::IPv4 ip;
    ip.src = f.src;
    ip.dst = f.dst;
    ip.protocol = 6;
    TCP tcp;
    tcp.src_port = f.src_port;
    tcp.dst_port = f.dst_port;
    tcp.seq = seq;
    tcp.flags = flags;
    tcp.payload = {reinterpret_cast<const uint8_t*>(payload.data()), payload.size()};
    asm_.Assemble(ip, tcp, ts);
  }

  std::vector<std::string> Drain() {
    std::vector<std::string> out;
    while (auto m = q_.TryReceive()) out.emplace_back(m->bytes.begin(), m->bytes.end());
    return out;
  }
  // The capture times of the messages queued now.
  std::vector<int64_t> DrainTimes() {
    std::vector<int64_t> out;
    while (auto m = q_.TryReceive()) out.push_back(m->capture_ns);
    return out;
  }

  MessageQueue q_{4096};
  Assembler asm_;
  Flow f_;
};

using Msgs = std::vector<std::string>;

TEST_F(AssemblerTest, WithSynDeliversAsSoonAsSegmentsAreIn) {
  const uint32_t isn = 1000;
  Seg(f_, isn, TCP::kSYN, "");
  EXPECT_EQ(asm_.StreamCount(), 1);
  // Content-Length 5 with body "hello", split over three segments.
  Seg(f_, isn + 1, kData, kInvite.substr(0, 20));
  Seg(f_, isn + 21, kData, kInvite.substr(20, 40));
  EXPECT_TRUE(Drain().empty());
  Seg(f_, isn + 61, kData, kInvite.substr(60));
  EXPECT_EQ(Drain(), Msgs{kInvite});
}

TEST_F(AssemblerTest, WithoutSynDeliversOnlyAfterFlush) {
  Seg(f_, 5000, kData, kInvite, 10 * kSec);
  Seg(f_, 5000 + kInvite.size(), kData, kOk, 11 * kSec);
  EXPECT_TRUE(Drain().empty());
  asm_.FlushOlderThan(10 * kSec);  // nothing waited since before 10 s
  EXPECT_TRUE(Drain().empty());
  asm_.FlushOlderThan(10 * kSec + 1);
  EXPECT_EQ(Drain(), (Msgs{kInvite, kOk}));
  // From then on the stream runs normally.
  Seg(f_, 5000 + kInvite.size() + kOk.size(), kData, kOk, 12 * kSec);
  EXPECT_EQ(Drain(), Msgs{kOk});
}

TEST_F(AssemblerTest, DataCapturedBeforeItsSynIsDeliveredOnceSynArrives) {
  Seg(f_, 301, kData, kInvite);
  Seg(f_, 301 + kInvite.size(), kData, kOk);
  EXPECT_TRUE(Drain().empty());
  Seg(f_, 300, TCP::kSYN, "");
  EXPECT_EQ(Drain(), (Msgs{kInvite, kOk}));
  EXPECT_EQ(asm_.Stats().held_segments, 0u);
}

// A message is timed by the segment that completed it: the last piece in order, the segment
// that filled a gap, or (when a flush gives up on a gap) the latest held segment it used.
TEST_F(AssemblerTest, MessagesCarryTheCaptureTimeOfTheirLastSegment) {
  Seg(f_, 0, TCP::kSYN, "", 1 * kSec);
  Seg(f_, 1, kData, kInvite.substr(0, 20), 2 * kSec);
  Seg(f_, 21, kData, kInvite.substr(20) + kOk.substr(0, 5), 3 * kSec);
  Seg(f_, 21 + kInvite.size() - 20 + 5, kData, kOk.substr(5), 4 * kSec);
  EXPECT_EQ(DrainTimes(), (std::vector<int64_t>{3 * kSec, 4 * kSec}));

  // Held data after a gap is complete only when the gap is filled.
  const uint32_t next = 1 + static_cast<uint32_t>(kInvite.size() + kOk.size());
  Seg(f_, next + 10, kData, kOk.substr(10), 5 * kSec);
  Seg(f_, next, kData, kOk.substr(0, 10), 6 * kSec);
  EXPECT_EQ(DrainTimes(), (std::vector<int64_t>{6 * kSec}));

  // Without a SYN, a flush releases held messages with the times of their own segments.
  Flow other = f_;
  other.src_port = 4000;
  Seg(other, 900, kData, kInvite, 7 * kSec);
  Seg(other, 900 + kInvite.size(), kData, kOk, 8 * kSec);
  asm_.FlushOlderThan(9 * kSec);
  EXPECT_EQ(DrainTimes(), (std::vector<int64_t>{7 * kSec, 8 * kSec}));
}

TEST_F(AssemblerTest, RetransmissionsAndOverlapsAreDeliveredOnce) {
  Seg(f_, 0, TCP::kSYN, "");
  Seg(f_, 1, kData, kInvite.substr(0, 30));
  Seg(f_, 1, kData, kInvite.substr(0, 30));    // exact retransmission
  Seg(f_, 11, kData, kInvite.substr(10, 40));  // overlaps both sides
  Seg(f_, 1, kData, kInvite.substr(0, 50));    // repacketised retransmission
  Seg(f_, 51, kData, kInvite.substr(50) + kOk);
  Seg(f_, 51, kData, kInvite.substr(50) + kOk);
  EXPECT_EQ(Drain(), (Msgs{kInvite, kOk}));
}

TEST_F(AssemblerTest, OutOfOrderSegmentsWaitForTheGap) {
  const std::string s = kInvite + kOk;
  Seg(f_, 0, TCP::kSYN, "");
  Seg(f_, 61, kData, s.substr(60));
  Seg(f_, 61, kData, s.substr(60));  // held twice, kept once
  Seg(f_, 31, kData, s.substr(30, 30));
  EXPECT_TRUE(Drain().empty());
  EXPECT_EQ(asm_.Stats().held_segments, 2u);
  Seg(f_, 1, kData, s.substr(0, 30));
  EXPECT_EQ(Drain(), (Msgs{kInvite, kOk}));
  EXPECT_EQ(asm_.Stats().buffered_bytes, 0u);
}

TEST_F(AssemblerTest, SequenceNumbersWrap) {
  const uint32_t isn = 0xFFFFFFF0u;
  const std::string s = kInvite + kOk;
  Seg(f_, isn, TCP::kSYN, "");
  // The first segment crosses 2^32; the last arrives before the middle one.
  Seg(f_, isn + 1, kData, s.substr(0, 40));
  Seg(f_, isn + 1 + 70, kData, s.substr(70));
  Seg(f_, isn + 1 + 40, kData, s.substr(40, 30));
  Seg(f_, isn + 1 + 10, kData, s.substr(10, 20));  // old data across the wrap
  EXPECT_EQ(Drain(), (Msgs{kInvite, kOk}));
}

TEST_F(AssemblerTest, FinInOrderEndsStreamAndDropsPartialMessage) {
  Seg(f_, 0, TCP::kSYN, "");
  Seg(f_, 1, kData, kOk + kInvite.substr(0, 50));
  EXPECT_EQ(Drain(), Msgs{kOk});
  Seg(f_, 1 + kOk.size() + 50, TCP::kFIN | TCP::kACK, "");
  EXPECT_EQ(asm_.StreamCount(), 0);
  EXPECT_EQ(asm_.Stats().buffered_bytes, 0u);
  // The rest of the message now belongs to a new stream that waits for its start, and is
  // framed on its own: the INVITE's first 50 bytes are gone.
  Seg(f_, 1 + kOk.size() + 50, kData, kInvite.substr(50));
  EXPECT_EQ(asm_.StreamCount(), 1);
  asm_.FlushAll();
  EXPECT_EQ(Drain(), Msgs{kInvite.substr(50)});
}

TEST_F(AssemblerTest, FinOutOfOrderEndsStreamOnceGapFills) {
  Seg(f_, 0, TCP::kSYN, "");
  Seg(f_, 1 + kInvite.size(), TCP::kFIN | TCP::kACK, "");
  EXPECT_EQ(asm_.StreamCount(), 1);
  Seg(f_, 1, kData, kInvite);
  EXPECT_EQ(Drain(), Msgs{kInvite});
  EXPECT_EQ(asm_.StreamCount(), 0);
}

TEST_F(AssemblerTest, RstEndsStreamAndUnknownFinOrRstCreatesNothing) {
  Seg(f_, 0, TCP::kSYN, "");
  Seg(f_, 1, TCP::kRST, "");
  EXPECT_EQ(asm_.StreamCount(), 0);
  Seg(f_, 77, TCP::kRST, "");
  Seg(f_, 77, TCP::kFIN | TCP::kACK, "");
  Seg(f_, 77, TCP::kACK, "");
  EXPECT_EQ(asm_.StreamCount(), 0);
}

TEST_F(AssemblerTest, SkippedGapLeavesBytesMissingAndFramingGoesOn) {
  Seg(f_, 0, TCP::kSYN, "", 1 * kSec);
  Seg(f_, 1, kData, kInvite.substr(0, 10), 1 * kSec);
  // Bytes 10..end of the INVITE never arrive; the 200 OK is held behind the gap.
  Seg(f_, 1 + kInvite.size(), kData, kOk, 2 * kSec);
  EXPECT_TRUE(Drain().empty());
  asm_.FlushOlderThan(3 * kSec);
  // The INVITE's first bytes and the OK's header run together into one unparseable message.
  EXPECT_EQ(Drain(), Msgs{kInvite.substr(0, 10) + kOk});
  // Nothing held any more and idle since before the cut-off: closed by the same flush.
  EXPECT_EQ(asm_.StreamCount(), 0);
}

TEST_F(AssemblerTest, IdleStreamIsClosedAndLaterSegmentStartsNewStream) {
  Seg(f_, 0, TCP::kSYN, "", 1 * kSec);
  Seg(f_, 1, kData, kOk, 1 * kSec);
  EXPECT_EQ(Drain(), Msgs{kOk});
  asm_.FlushOlderThan(1 * kSec);
  EXPECT_EQ(asm_.StreamCount(), 1);  // seen at the cut-off, not before
  asm_.FlushOlderThan(20 * kSec);
  EXPECT_EQ(asm_.StreamCount(), 0);
  Seg(f_, 1 + kOk.size(), kData, kOk, 30 * kSec);
  EXPECT_TRUE(Drain().empty());  // no SYN this time: waits for a flush
  asm_.FlushOlderThan(40 * kSec);
  EXPECT_EQ(Drain(), Msgs{kOk});
}

TEST_F(AssemblerTest, DirectionsAreSeparateStreams) {
  const Flow back = f_.Reverse();
  Seg(f_, 100, TCP::kSYN, "");
  Seg(back, 900, TCP::kSYN | TCP::kACK, "");
  EXPECT_EQ(asm_.StreamCount(), 2);
  Seg(f_, 101, kData, kInvite.substr(0, 40));
  Seg(back, 901, kData, kOk.substr(0, 10));
  Seg(f_, 141, kData, kInvite.substr(40));
  Seg(back, 911, kData, kOk.substr(10));
  EXPECT_EQ(Drain(), (Msgs{kInvite, kOk}));
}

TEST_F(AssemblerTest, NewSynOnSameAddressesStartsNewConnection) {
  Seg(f_, 1000, TCP::kSYN, "");
  Seg(f_, 1001, kData, kInvite.substr(0, 30));
  Seg(f_, 1000, TCP::kSYN, "");  // retransmitted SYN: same connection
  Seg(f_, 1031, kData, kInvite.substr(30));
  EXPECT_EQ(Drain(), Msgs{kInvite});
  // The connection ended unseen; a new one reuses the ports with an earlier sequence number.
  Seg(f_, 10, TCP::kSYN, "");
  Seg(f_, 11, kData, kOk);
  EXPECT_EQ(Drain(), Msgs{kOk});
  EXPECT_EQ(asm_.StreamCount(), 1);
}

TEST_F(AssemblerTest, FlushAllDeliversPastGapsAndClosesEverything) {
  const Flow other{0x0A000003, 0x0A000002, 40001, 5060};
  Seg(f_, 0, TCP::kSYN, "");
  Seg(f_, 1 + 100, kData, kOk);                             // behind a gap of 100 bytes
  Seg(other, 7, kData, kInvite);                            // never saw a SYN
  Seg(other, 7 + kInvite.size(), kData, kOk.substr(0, 5));  // partial: lost
  EXPECT_TRUE(Drain().empty());
  asm_.FlushAll();
  Msgs got = Drain();
  std::sort(got.begin(), got.end());
  Msgs want{kInvite, kOk};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  EXPECT_EQ(asm_.StreamCount(), 0);
  EXPECT_EQ(asm_.Stats().buffered_bytes, 0u);
}

TEST_F(AssemblerTest, FramesFromCapturedPackets) {
  testsupport::FrameBuilder b;
  b.From("192.168.1.10", 5060).To("192.168.1.20", 5060);
  testsupport::TCPFields t;
  t.src_port = 5060;
  t.dst_port = 5060;
  t.seq = 7;
  t.flags = TCP::kSYN;
  const auto syn = testsupport::MakePacket(b.TCP(t, ""));
  t.seq = 8;
  t.flags = kData;
  const auto data = testsupport::MakePacket(b.TCP(t, kInvite + kOk));
  for (const auto* p : {&syn, &data}) {
    ASSERT_TRUE(p->IPv4Layer() && p->TCPLayer());
    asm_.Assemble(*p->IPv4Layer(), *p->TCPLayer(), p->Meta().timestamp_ns);
  }
  EXPECT_EQ(Drain(), (Msgs{kInvite, kOk}));
}

TEST_F(AssemblerTest, FullQueueMakesHandOverWaitWithoutLoss) {
  MessageQueue small(2);
  Assembler a(small);
  std::string many;
  for (int i = 0; i < 50; ++i) many += kOk;
  std::jthread producer([&] {
    packet::IPv4 ip;
    ip.src = 1;
    ip.dst = 2;
    TCP tcp;
    tcp.src_port = 1;
    tcp.dst_port = 2;
    tcp.flags = TCP::kSYN;
    a.Assemble(ip, tcp, 1);
    tcp.seq = 1;
    tcp.flags = kData;
    tcp.payload = {reinterpret_cast<const uint8_t*>(many.data()), many.size()};
    a.Assemble(ip, tcp, 2);
    a.FlushAll();
    small.Close();  // after FlushAll nothing writes any more
  });
  int n = 0;
  while (auto m = small.Receive()) {
    EXPECT_EQ(std::string(m->bytes.begin(), m->bytes.end()), kOk);
    ++n;
  }
  EXPECT_EQ(n, 50);
  producer.join();
  EXPECT_EQ(a.Stats().messages_undelivered, 0u);
}

TEST_F(AssemblerTest, ClosedQueueDropsInsteadOfDelivering) {
  q_.Close();
  Seg(f_, 0, TCP::kSYN, "");
  Seg(f_, 1, kData, kOk);
  EXPECT_EQ(asm_.Stats().messages_undelivered, 1u);
}

// Hostile traffic against small bounds: the bounds hold after every segment.
class BoundsTest : public AssemblerTest {
 protected:
  static Limits Small() {
    Limits l;
    l.initial_streams = 16;
    l.max_streams = 64;
    l.max_held_per_stream = 4096;
    l.max_segments_per_stream = 32;
    l.max_buffered_total = 64 * 1024;
    l.framer.max_line = 1024;
    l.framer.max_header = 4096;
    l.framer.max_body = 4096;
    return l;
  }
  BoundsTest() : AssemblerTest(Small()) {}

  testing::AssertionResult Bounded() {
    const auto st = asm_.Stats();
    if (st.streams > 64 || st.streams != asm_.StreamCount()) {
      return testing::AssertionFailure() << st.streams << " streams";
    }
    if (st.buffered_bytes > Small().max_buffered_total) {
      return testing::AssertionFailure() << st.buffered_bytes << " bytes buffered";
    }
    return testing::AssertionSuccess();
  }
};

TEST_F(BoundsTest, SynFloodKeepsStreamCountBoundedOldestGoesFirst) {
  for (uint32_t i = 0; i < 10000; ++i) {
    Flow f = f_;
    f.src_port = static_cast<uint16_t>(i);
    f.src += i >> 16;
    Seg(f, i * 7919, TCP::kSYN, "", i);
    ASSERT_TRUE(Bounded());
  }
  EXPECT_EQ(asm_.StreamCount(), 64);
  EXPECT_EQ(asm_.Stats().streams_evicted, 10000u - 64);
  // The most recent stream is still there and works.
  Flow last = f_;
  last.src_port = 9999;
  Seg(last, 9999 * 7919 + 1, kData, kOk);
  EXPECT_EQ(Drain(), Msgs{kOk});
}

TEST_F(BoundsTest, OutOfOrderFloodSkipsGapsWithinPerStreamBound) {
  Seg(f_, 0, TCP::kSYN, "");
  const std::string chunk(100, 'x');
  for (uint32_t i = 0; i < 2000; ++i) {
    Seg(f_, 1000 + i * 200, kData, chunk);  // every segment leaves a gap before it
    ASSERT_TRUE(Bounded());
    ASSERT_LE(asm_.Stats().held_segments, 32u);
  }
  EXPECT_GT(asm_.Stats().gaps_forced, 0u);
  EXPECT_EQ(asm_.StreamCount(), 1);
}

TEST_F(BoundsTest, StreamWithoutSynStartsEarlyWhenItHoldsTooMuch) {
  // A busy connection captured mid-way must not hold unbounded data while waiting for a flush.
  std::string text;
  while (text.size() < 3 * 4096) text += kOk;
  for (size_t off = 0; off < text.size(); off += 1000) {
    Seg(f_, 777 + static_cast<uint32_t>(off), kData, text.substr(off, 1000));
    ASSERT_TRUE(Bounded());
  }
  const Msgs got = Drain();
  EXPECT_GE(got.size(), 2 * 4096 / kOk.size());
  EXPECT_TRUE(std::all_of(got.begin(), got.end(), [](const std::string& m) { return m == kOk; }));
}

TEST_F(BoundsTest, TotalBoundEvictsStreamIdleLongest) {
  // Streams each holding a partial message; the first ones fall idle.
  std::string partial = "INVITE a\r\n";
  for (int i = 0; i < 30; ++i) partial += "X: " + std::string(90, 'p') + "\r\n";
  for (uint16_t i = 0; i < 60; ++i) {
    Flow f = f_;
    f.src_port = static_cast<uint16_t>(100 + i);
    Seg(f, 0, TCP::kSYN, "", i);
    Seg(f, 1, kData, partial, i);
    ASSERT_TRUE(Bounded());
  }
  EXPECT_GT(asm_.Stats().streams_evicted, 0u);
  // The oldest stream lost its partial message; the newest completes its own.
  Flow oldest = f_, newest = f_;
  oldest.src_port = 100;
  newest.src_port = 159;
  Seg(oldest, 1 + partial.size(), kData, "\r\n", 100);
  Seg(newest, 1 + partial.size(), kData, "\r\n", 100);
  const Msgs got = Drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0] == partial + "\r\n") << "the newest stream's message was not framed";
}

TEST_F(BoundsTest, HostileStreamsNeverExceedBounds) {
  // Random flags, sequence numbers near and far, overlong lines, absurd Content-Lengths,
  // RST storms, over a few dozen connections.
  std::mt19937 rng(12345);
  const std::vector<std::string> payloads = {"",
                                             kOk,
                                             kInvite,
                                             "Content-Length: 999999999\r\n\r\n",
                                             std::string(1500, 'h'),
                                             "l: 4000\r\n\r\n",
                                             "\r\n",
                                             std::string(40, '\n'),
                                             "X: y\r\n"};
  std::jthread consumer([&] {
    while (q_.Receive()) {
    }
  });
  uint32_t seqs[40] = {};
  for (int i = 0; i < 40000; ++i) {
    const uint32_t c = rng() % 40;
    Flow f = f_;
    f.src_port = static_cast<uint16_t>(c);
    const uint32_t r = rng() % 100;
    uint8_t flags = kData;
    if (r < 3) {
      flags = TCP::kSYN;
    } else if (r < 5) {
      flags = TCP::kRST;
    } else if (r < 7) {
      flags = TCP::kFIN | TCP::kACK;
    }
    const std::string& p = payloads[rng() % payloads.size()];
    uint32_t seq = seqs[c];
    const uint32_t jump = rng() % 10;
    if (jump == 0) {
      seq += rng();
    } else if (jump == 1) {
      seq -= rng() % 3000;
    } else if (jump == 2) {
      seq += rng() % 3000;
    }
    Seg(f, seq, flags, p, i);
    seqs[c] = seq + static_cast<uint32_t>(p.size());
    ASSERT_TRUE(Bounded());
    if (i % 10000 == 0) asm_.FlushOlderThan(int64_t{i} - 10000);
  }
  asm_.FlushAll();
  q_.Close();
  EXPECT_EQ(asm_.StreamCount(), 0);
  EXPECT_EQ(asm_.Stats().buffered_bytes, 0u);
  EXPECT_GT(asm_.Stats().messages_dropped, 0u);
  EXPECT_GT(asm_.Stats().gaps_forced, 0u);
}

TEST(DiagnosticsTest, DebugAndMemuseLogsWriteDebugLines) {
  std::vector<std::string> lines;
  base::log::SetSink([&](std::string_view l) { lines.emplace_back(l); });
  base::log::SetLevel(base::log::kDebug);
  SetDebugLog(true);
  SetMemuseLog(true);
  {
    MessageQueue q(16);
    Assembler a(q);
    packet::IPv4 ip;
    TCP tcp;
    tcp.flags = TCP::kSYN;
    a.Assemble(ip, tcp, 1);
    a.FlushOlderThan(2);
  }
  SetDebugLog(false);
  SetMemuseLog(false);
  base::log::SetLevel(base::log::kInfo);
  base::log::SetSink({});
  auto has = [&](std::string_view s) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(s) != std::string::npos; });
  };
  EXPECT_TRUE(has("tcp stream created"));
  EXPECT_TRUE(has("tcp segment"));
  EXPECT_TRUE(has("tcp stream closed"));
  EXPECT_TRUE(has("tcp reassembly memory"));
  EXPECT_TRUE(has("DEBUG"));
}

}  // namespace
}  // namespace tavrel::tcpstream
