/*
 * Checks how a metrics scrape is answered: the limit on scrapes in flight, shared renderings,
 * error replies, the choice of format and compression, and the process figures read from a proc
 * tree. The concurrency tests park a scrape inside the gather with GateCollector, assert while it
 * is held, then open the gate. The order matters: wait until the scrape has entered, assert,
 * release, join, and only then read what the thread wrote. The process tests build a small proc
 * tree in the temporary directory and compare the collected values with numbers worked out by
 * hand.
 */
#include "metrics/handler.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "metrics/exposition.h"
#include "process_collector.h"
#include "support/gate_collector.h"
#include "support/gunzip.h"
#include "support/process.h"
#include "support/wait.h"

namespace tavrel::metrics {
namespace {

using ::testing::HasSubstr;

// Names are compared byte for byte. A missing header gives the same empty string as an empty one,
// so a test that expects "" is checking that nothing useful was sent.
std::string Header(const ScrapeResponse& r, std::string_view name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return "";
}

using testsupport::GateCollector;

TEST(Handler, ConcurrencyLimitAnswers503) {
  for (int64_t limit : {1, 0}) {
    SCOPED_TRACE(limit);
    auto reg = std::make_shared<Registry>();
    auto gate = std::make_shared<GateCollector>();
    ASSERT_TRUE(reg->Register(gate));
    Handler h(reg, {limit, true});
    ScrapeResponse first;
    // The thread writes first without a lock, so it may be read only after t.join().
    std::thread t([&] { first = h.ServeHTTP({}); });
    // Without this wait the second scrape could take the only slot itself and block this thread on
    // a gate that nobody is left to release.
    gate->WaitEntered();
    if (limit == 1) {
      const auto second = h.ServeHTTP({});
      EXPECT_EQ(second.status, 503);
      EXPECT_EQ(*second.body, "Limit of concurrent requests reached (1), try again later.\n");
      EXPECT_EQ(Header(second, "Content-Type"), "text/plain; charset=utf-8");
      // The gate stays open once released, so the later scrape at the end of the loop passes
      // through Collect without waiting.
      gate->Release();
    } else {
      // Without a limit the second scrape is served too (and waits on the same gate).
      std::thread t2([&] { EXPECT_EQ(h.ServeHTTP({}).status, 200); });
      gate->Release();
      t2.join();
    }
    t.join();
    EXPECT_EQ(first.status, 200);
    // The slot is given back: a later scrape is served.
    EXPECT_EQ(h.ServeHTTP({}).status, 200);
  }
}

TEST(Handler, RefusedScrapesNeverCountAsInFlight) {
  auto reg = std::make_shared<Registry>();
  auto gate = std::make_shared<GateCollector>();
  ASSERT_TRUE(reg->Register(gate));
  Handler h(reg, {1, true});
  ScrapeResponse first;
  std::thread held([&] { first = h.ServeHTTP({}); });
  gate->WaitEntered();
  EXPECT_EQ(h.InFlight(), 1);
  // Refusals run on other threads while the one slot is held; the count, read again and
  // again meanwhile, never shows more than the scrape that holds it.
  std::atomic<bool> done{false};
  std::atomic<int64_t> refusals{0};
  std::atomic<int> served{0};
  std::vector<std::thread> refused;
  for (int i = 0; i < 2; ++i) {
    refused.emplace_back([&] {
      while (!done.load()) {
        if (h.ServeHTTP({}).status != 503) ++served;
        ++refusals;
      }
    });
  }
  EXPECT_TRUE(testsupport::WaitUntil([&] { return refusals.load() > 0; }));
  int64_t most = 0;
  // The target is fixed once, at 100000 answers beyond the current count. A handler that counted a
  // scrape before checking the limit would show 2 or 3 for a moment, and the running maximum keeps
  // such a moment.
  for (const int64_t until = refusals.load() + 100000; refusals.load() < until;) {
    most = std::max(most, h.InFlight());
  }
  // The refused threads must end while the slot is still held. If the gate opened first, one of
  // them could take the freed slot, get a 200 and raise served above 0.
  done = true;
  for (auto& t : refused) t.join();
  EXPECT_EQ(most, 1);
  EXPECT_EQ(served.load(), 0);
  gate->Release();
  held.join();
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(h.InFlight(), 0);
}

// Counts the gathers that reach it.
class CountingCollector final : public Collector {
 public:
  void Describe(std::vector<Desc>&) const override {}
  base::Status Collect(std::vector<prometheus::MetricFamily>&) const override {
    ++calls;
    return {};
  }
  // Atomic because the text gather and the gzip gather can run at the same time, mutable because
  // Collect is const.
  mutable std::atomic<int> calls{0};
};

TEST(Handler, ConcurrentScrapesShareOneRenderingPerFormatAndEncoding) {
  auto reg = std::make_shared<Registry>();
  auto gate = std::make_shared<GateCollector>();
  auto count = std::make_shared<CountingCollector>();
  ASSERT_TRUE(reg->Register(gate));
  ASSERT_TRUE(reg->Register(count));
  // A limit of 0 sets no cap, which lets all four scrapes be in flight together.
  Handler h(reg, {0, true});
  // Three plain-text scrapes and one gzip scrape at once, all held in the gather.
  std::vector<ScrapeResponse> text(3);
  ScrapeResponse zipped;
  std::vector<std::thread> ts;
  // The vector already has its final size, so the reference each thread writes through stays valid
  // and no two threads share an element.
  for (auto& r : text) ts.emplace_back([&] { r = h.ServeHTTP({}); });
  ts.emplace_back([&] { zipped = h.ServeHTTP({"", "gzip"}); });
  // Two text scrapes wait on the third's rendering, which the gate holds.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return h.InFlight() == 4 && h.Waiting() == 2; }));
  // Four in flight with two waiting means one text leader and one gzip leader. Opening the gate
  // sooner could let a text scrape arrive after the shared rendering had ended; it would gather
  // for itself and make the count 3.
  gate->Release();
  for (auto& t : ts) t.join();
  // One gather for the text scrapes, one for the gzip one; the text scrapes hold one body.
  EXPECT_EQ(count->calls.load(), 2);
  for (const auto& r : text) {
    EXPECT_EQ(r.status, 200);
    // Addresses are compared because equal text could also come from separate renderings.
    EXPECT_EQ(r.body.get(), text[0].body.get());
  }
  EXPECT_EQ(Header(zipped, "Content-Encoding"), "gzip");
  EXPECT_EQ(testsupport::Gunzip(*zipped.body), *text[0].body);
  // A later scrape renders afresh: nothing is served from an earlier rendering.
  const auto later = h.ServeHTTP({});
  EXPECT_EQ(count->calls.load(), 3);
  // text[0] still owns its body, so that address cannot be reused and a different pointer does
  // mean a new rendering.
  EXPECT_NE(later.body.get(), text[0].body.get());
}

TEST(Handler, GatherErrorAnswers500) {
  auto reg = std::make_shared<Registry>();
  ASSERT_TRUE(reg->Register(NewProcessCollector("/nonexistent/self", "/nonexistent")));
  Handler h(reg, {});
  // Gzip is offered so that the empty Content-Encoding below shows that the error text goes out
  // uncompressed.
  const auto r = h.ServeHTTP({"", "gzip"});
  EXPECT_EQ(r.status, 500);
  EXPECT_THAT(*r.body, ::testing::StartsWith("An error has occurred while serving metrics:\n\n"
                                             "1 error(s) occurred:\n* process collector: "));
  EXPECT_EQ(Header(r, "Content-Encoding"), "");
}

std::shared_ptr<Metrics> SampleMetrics() {
  // Default options keep the process metrics, which the check for process_start_time_seconds
  // depends on.
  Options o;
  auto m = New("v1", "r1", o);
  m->SIP()
      .messages.With("10.0.0.1", "10.0.0.2", "a.example", "b.example", "INVITE", "udp")
      .Increment();
  return m;
}

using testsupport::Gunzip;

TEST(Handler, NegotiatesFormatAndCompression) {
  auto m = SampleMetrics();
  auto h = NewHandler(*m, {40, true});
  const auto text = h->ServeHTTP({});
  EXPECT_EQ(text.status, 200);
  EXPECT_EQ(Header(text, "Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  // The text format keeps the _total suffix in the TYPE line, while OpenMetrics drops it there, as
  // the next block checks on the same family.
  EXPECT_THAT(*text.body, HasSubstr("# TYPE tavrel_sip_messages_total counter\n"));
  EXPECT_THAT(*text.body, HasSubstr("process_start_time_seconds "));

  const auto om = h->ServeHTTP({"application/openmetrics-text; version=1.0.0", ""});
  EXPECT_EQ(Header(om, "Content-Type"),
            "application/openmetrics-text; version=1.0.0; charset=utf-8");
  EXPECT_THAT(*om.body, HasSubstr("# TYPE tavrel_sip_messages counter\n"));
  EXPECT_THAT(*om.body, ::testing::EndsWith("# EOF\n"));

  const auto pb =
      h->ServeHTTP({"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
                    "encoding=delimited",
                    ""});
  EXPECT_EQ(Header(pb, "Content-Type"),
            "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
            "encoding=delimited");
  // Protobuf stores strings as raw bytes, so the name can be found without decoding the message.
  EXPECT_THAT(*pb.body, HasSubstr("tavrel_sip_messages_total"));

  const auto z = h->ServeHTTP({"application/openmetrics-text", "gzip, deflate"});
  EXPECT_EQ(Header(z, "Content-Encoding"), "gzip");
  const auto plain = Gunzip(*z.body);
  EXPECT_THAT(plain, HasSubstr("# TYPE tavrel_sip_messages counter\n"));
  EXPECT_THAT(plain, ::testing::EndsWith("# EOF\n"));

  // kOpenMetrics not enabled: text even when asked.
  auto h2 = NewHandler(*m, {0, false});
  EXPECT_EQ(Header(h2->ServeHTTP({"application/openmetrics-text", ""}), "Content-Type"),
            "text/plain; version=0.0.4; charset=utf-8");
}

// promtool's linter and parser accept the text exposition, hostile label values included.
TEST(Handler, PromtoolChecksTheTextExposition) {
  if (!testsupport::OnPath("promtool")) {
    GTEST_SKIP() << "promtool not installed (Debian package prometheus)";
  }
  Options o;
  auto m = New("v1.0.4", "abcdef0", o);
  m->SetCaptureStatsFunc([] { return base::Result<CaptureCounts>(CaptureCounts{5, 1, 0}); });
  m->SIP().messages.With("10.0.0.1", "", "q\"uote", "back\\slash", "INVITE", "tcp").Increment();
  // Each invalid byte becomes one U+FFFD, so the two bytes after "bad" come out as EF BF BD twice.
  m->SIP()
      .responses.With("10.0.0.1", "", "new\nline", "bad\xff\xfe", "6xx", "BYE", "udp")
      .Increment();
  m->SIP().post_dial_delay.With("a", "b", "c", "d").Observe(0.7);
  m->RTP().mos.With("a", "b", "c", "d", "PCMA").Observe(4.2);
  m->CollectorDuration().With("x");  // a summary series, to cover the summary lines
  auto h = NewHandler(*m, {});
  const auto r = h->ServeHTTP({});
  ASSERT_EQ(r.status, 200) << *r.body;
  const auto dir =
      std::filesystem::temp_directory_path() / ("tavrel-promtool-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto in = dir / "metrics.txt";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // promtool reads it.
  std::ofstream(in, std::ios::binary) << *r.body;
  const auto check = testsupport::Process::Run(
      {"promtool", "check", "metrics"}, testsupport::kWaitLimit, {.stdin_path = in.string()});
  std::filesystem::remove_all(dir);
  EXPECT_EQ(check.status, 0) << check.out << check.err << "\n---\n" << *r.body;
  EXPECT_THAT(*r.body, HasSubstr("from_domain=\"new\\nline\""));
  EXPECT_THAT(*r.body, HasSubstr("to_domain=\"bad\xef\xbf\xbd\xef\xbf\xbd\""));
}

// A fake /proc tree so the parsing is checked against known numbers.
class FakeProc : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep runs in parallel from sharing a tree.
    root_ = std::filesystem::temp_directory_path() /
            ("tavrel-proc-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(root_ / "self/fd");
    std::filesystem::create_directories(root_ / "self/net");
    // Four entries with a gap in the numbers: the expected 4 comes from counting entries, not from
    // the highest descriptor.
    for (const char* fd : {"0", "1", "2", "7"}) Write("self/fd/" + std::string(fd), "");
    Write("stat", "cpu  1 2 3\nbtime 1700000000\nprocesses 5\n");
    // Command name with spaces and parentheses; utime 250 and stime 150 ticks, start 1000
    // ticks after boot, vsize 4096000, rss 300 pages.
    Write("self/stat",
          "42 (tav (rel) x) S 1 42 42 0 -1 4194560 100 0 0 0 250 150 0 0 20 0 7 0 1000 "
          "4096000 300 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0\n");
    Write("self/limits",
          "Limit                     Soft Limit           Hard Limit           Units     \n"
          "Max cpu time              unlimited            unlimited            seconds   \n"
          "Max open files            1024                 524288               files     \n"
          "Max address space         unlimited            unlimited            bytes     \n");
    // Both interfaces are summed, loopback included: 1000 + 5000 = 6000 bytes received and 1000 +
    // 2500 = 3500 sent.
    Write("self/net/dev",
          "Inter-|   Receive                                                |  Transmit\n"
          " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets "
          "errs drop fifo colls carrier compressed\n"
          "    lo:    1000      10    0    0    0     0          0         0     1000      10 "
          "   0    0    0     0       0          0\n"
          "  eth0:    5000      50    0    0    0     0          0         0     2500      20 "
          "   0    0    0     0       0          0\n");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  // Opening the stream truncates, so a test can replace a file from SetUp. The directory must
  // already exist, as the stream does not create it.
  void Write(const std::string& rel, const std::string& content) {
    std::ofstream(root_ / rel, std::ios::binary) << content;
  }
  // The families gathered so far are returned even when the collector fails; the failure is seen
  // only by a caller that passes st.
  std::map<std::string, double> Collect(base::Status* st = nullptr) {
    auto c = NewProcessCollector((root_ / "self").string(), root_.string());
    std::vector<prometheus::MetricFamily> fs;
    auto s = c->Collect(fs);
    if (st != nullptr) *st = s;
    std::map<std::string, double> out;
    for (const auto& f : fs) {
      out[f.name] = f.type == prometheus::MetricType::Counter ? f.metric[0].counter.value
                                                              : f.metric[0].gauge.value;
    }
    return out;
  }
  std::filesystem::path root_;
};

TEST_F(FakeProc, ReadsTheStandardFigures) {
  base::Status st;
  const auto got = Collect(&st);
  ASSERT_TRUE(st) << st.error().Text();
  // Ticks and pages depend on the machine. At 100 ticks a second, 250 + 150 ticks make 4 seconds
  // of CPU time, and the start is 1000 / 100 = 10 seconds after btime.
  const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  EXPECT_EQ(got, (std::map<std::string, double>{
                     {"process_cpu_seconds_total", 400 / hz},
                     {"process_open_fds", 4},
                     {"process_max_fds", 1024},
                     {"process_virtual_memory_bytes", 4096000},
                     {"process_virtual_memory_max_bytes", 18446744073709551615.0},
                     {"process_resident_memory_bytes", 300 * page},
                     {"process_start_time_seconds", 1700000000 + 1000 / hz},
                     {"process_network_receive_bytes_total", 6000},
                     {"process_network_transmit_bytes_total", 3500},
                 }));
}

TEST_F(FakeProc, BrokenFilesReportAnErrorAndKeepTheRest) {
  // The line ends long before the CPU fields, so the figures taken from it must be missing, while
  // those from fd and limits stay.
  Write("self/stat", "42 (x) S 1 2\n");
  std::filesystem::remove(root_ / "self/net/dev");
  base::Status st;
  const auto got = Collect(&st);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), HasSubstr("unexpected format"));
  EXPECT_THAT(st.error().Text(), HasSubstr("net/dev"));
  EXPECT_EQ(got.at("process_open_fds"), 4);
  EXPECT_EQ(got.at("process_max_fds"), 1024);
  EXPECT_EQ(got.count("process_cpu_seconds_total"), 0u);
}

TEST(ProcessCollector, RealProcIsPlausible) {
  auto c = NewProcessCollector();
  std::vector<prometheus::MetricFamily> fs;
  ASSERT_TRUE(c->Collect(fs));
  ASSERT_EQ(fs.size(), 9u);
  for (const auto& f : fs) {
    if (f.name == "process_start_time_seconds") {
      // Assumes the test process started within the last hour. The extra second allows for time()
      // and btime being whole seconds.
      const double now = static_cast<double>(::time(nullptr));
      EXPECT_GT(f.metric[0].gauge.value, now - 3600);
      EXPECT_LE(f.metric[0].gauge.value, now + 1);
    }
    if (f.name == "process_open_fds") {
      EXPECT_GE(f.metric[0].gauge.value, 3);
    }
  }
}

}  // namespace
}  // namespace tavrel::metrics
