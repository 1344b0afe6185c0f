// The pipeline over capture files written by the call generator, read through the real file
// source: every SIP message and every RTP packet arrives once, with the right addresses.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "capture/capture.h"
#include "gencalls/gencalls.h"
#include "pipeline/pipeline.h"
#include "support/pcap_writer.h"

namespace tavrel::pipeline {
namespace {

using namespace std::chrono_literals;

// Tallies what the pipeline hands over instead of storing it: SIP by method or status code, RTP by
// destination address. The tests read the tallies directly once the run has returned.
class CountingRecorder : public Recorder {
 public:
  base::Status Record(const sipmsg::Message& m, std::string_view transport, std::string_view,
                      std::string_view, base::TimePoint) override {
    // SIP framed from TCP is recorded on a consumer thread while UDP SIP comes from the packet
    // thread, so this map needs the lock. RTP and flushes arrive on the packet thread alone and go
    // without it.
    std::lock_guard lk(mu);
    ++sip[m.kind == sipmsg::kKindRequest ? m.method : std::to_string(m.status_code)];
    EXPECT_EQ(transport, "udp");
    return {};
  }
  void RecordRTP(std::span<const uint8_t> payload, const rtp::MediaAddr& dst, int64_t,
                 const rtp::Header& h) override {
    ++rtp[dst.Text()];
    if (payload.size() != 160 || h.payload_type != 0) ++odd;
    silent += payload[0] == 0xFF;
  }
  void Flush(base::TimePoint, base::TimePoint) override { ++flushes; }

  std::mutex mu;
  std::map<std::string, int> sip;
  std::map<std::string, int> rtp;
  int odd = 0;
  int silent = 0;
  int flushes = 0;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // The empty second iterator marks end of stream. A file that cannot be opened reads as an empty
  // string, so callers must first assert that it was written.
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(GeneratedCallsTest, PipelineSeesEveryCall) {
  gencalls::Options o;
  o.calls = 20;
  o.media = 2s;
  o.silent_share = 0.25;
  o.lossy_share = 0.25;
  o.loss_rate = 0.1;
  // A fixed seed keeps the random choice of silent and lossy streams repeatable, so the
  // greater-than-zero checks below cannot fail by chance.
  o.seed = 7;
  const std::string path = testsupport::TempPath("calls.pcap");
  const auto sum = gencalls::WriteCalls(o, path);
  ASSERT_TRUE(sum.has_value()) << sum.error().Text();
  EXPECT_EQ(sum->sip_messages, 6u * 20u);
  // Two streams per call, each 2 s of 20 ms packets, make 100 packets a stream and 4000 in all; a
  // lost packet moves from one count to the other.
  EXPECT_EQ(sum->rtp_packets + sum->rtp_lost, 2u * 20u * 100u);
  EXPECT_GT(sum->silent_streams, 0u);
  EXPECT_GT(sum->lossy_streams, 0u);
  EXPECT_GT(sum->rtp_lost, 0u);

  auto src = capture::NewFile(path);
  ASSERT_TRUE(src.has_value()) << src.error().Text();
  CountingRecorder rec;
  Config cfg;
  cfg.flush_interval = 1s;
  auto p = Pipeline::NewFromSource(std::move(*src), rec, cfg);
  std::stop_source stop;
  // Returns once the file is drained, as no stop is requested. Ticks follow packet timestamps, so
  // the flush count does not depend on how fast the file is read.
  p->RunOnCaptureTime(stop.get_token());

  EXPECT_EQ(rec.sip["INVITE"], 20);
  EXPECT_EQ(rec.sip["180"], 20);
  // Each call has two 200 responses, one to INVITE and one to BYE, which share this key.
  EXPECT_EQ(rec.sip["200"], 40);
  EXPECT_EQ(rec.sip["ACK"], 20);
  EXPECT_EQ(rec.sip["BYE"], 20);
  uint64_t rtp = 0;
  for (const auto& [addr, n] : rec.rtp) rtp += static_cast<uint64_t>(n);
  EXPECT_EQ(rtp, sum->rtp_packets);
  // Must come before the lookups below, because operator[] inserts a zero entry for an absent
  // address and would change the size.
  EXPECT_EQ(rec.rtp.size(), 40u);  // both ends of every call
  EXPECT_GT(rec.rtp["10.2.0.1:32768"], 0);
  EXPECT_GT(rec.rtp["10.1.0.1:16384"], 0);
  EXPECT_EQ(rec.odd, 0);
  EXPECT_GT(rec.silent, 0);
  EXPECT_GE(rec.flushes, 4);  // about 5 s of capture time, a tick per second of it
}

TEST(GeneratedCallsTest, SameSeedSameBytes) {
  gencalls::Options o;
  o.calls = 5;
  o.media = 1s;
  o.lossy_share = 0.5;
  o.silent_share = 0.5;
  const std::string a = testsupport::TempPath("a.pcap"), b = testsupport::TempPath("b.pcap"),
                    c = testsupport::TempPath("c.pcap");
  ASSERT_TRUE(gencalls::WriteCalls(o, a).has_value());
  ASSERT_TRUE(gencalls::WriteCalls(o, b).has_value());
  // Only the seed differs from the first two files, so any difference in bytes comes from it.
  o.seed = 2;
  ASSERT_TRUE(gencalls::WriteCalls(o, c).has_value());
  EXPECT_EQ(ReadFile(a), ReadFile(b));
  EXPECT_NE(ReadFile(a), ReadFile(c));
}

TEST(GeneratedCallsTest, BadOptions) {
  gencalls::Options o;
  o.calls = 0;
  EXPECT_EQ(gencalls::WriteCalls(o, testsupport::TempPath("x.pcap")).error().Text(),
            "gencalls: calls must be 1 to 65000");
  // Each bad value is made valid again before the next check, so an error can come only from the
  // option under test.
  o.calls = 1;
  o.loss_rate = 1.5;
  EXPECT_EQ(gencalls::Validate(o).error().Text(), "gencalls: loss rate must be 0 to 1");
  // The options now pass validation, which leaves the missing directory as the cause of failure.
  o.loss_rate = 0;
  EXPECT_FALSE(gencalls::WriteCalls(o, "/nonexistent-dir/x.pcap").has_value());
}

}  // namespace
}  // namespace tavrel::pipeline
