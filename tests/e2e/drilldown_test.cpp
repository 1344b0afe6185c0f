// From an alert to the call, live: tavrel on the loopback interface while SIPp makes calls,
// writing call records (reopened on SIGHUP) and exposing exemplars that a real Prometheus
// server with exemplar storage keeps and returns for the Call-IDs SIPp used.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "e2e/helpers.h"
#include "support/ports.h"
#include "support/process.h"
#include "support/sipp.h"
#include "support/wait.h"

namespace tavrel::e2e {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testsupport::FreePort;
using testsupport::OnPath;
using testsupport::Process;
using testsupport::ProcessOptions;
using testsupport::Protocol;
using testsupport::WaitUntil;

const std::string kTavrel = TAVREL_BIN;
const std::string kScenarios = SIPP_SCENARIO_DIR;

// Expects one complete JSON document per line; Json::parse throws on anything else, which gtest
// reports as a failure of the test. The whole file is read again on every call, so callers can
// poll it while it grows.
std::vector<Json> Records(const std::string& path) {
  std::vector<Json> out;
  std::istringstream in(ReadFile(path));
  for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
  return out;
}

// The Call-IDs of the messages SIPp traced.
std::set<std::string> SippCallIDs(const std::string& trace) {
  // Every message of a call repeats its Call-ID, so a set is needed for the size to equal the
  // number of calls.
  std::set<std::string> ids;
  const std::regex header(R"(Call-ID: *(\S+))", std::regex::icase);
  const std::string text = ReadFile(trace);
  for (std::sregex_iterator it(text.begin(), text.end(), header), end; it != end; ++it) {
    ids.insert((*it)[1]);
  }
  return ids;
}

// Failures come back as values that are not objects: null when the server cannot be reached or
// answers other than 200, a discarded value when the body is not JSON (exceptions are turned off).
// Callers therefore test is_object() before indexing.
Json PrometheusGet(uint16_t port, const std::string& path, const httplib::Params& params) {
  httplib::Client c("127.0.0.1", port);
  auto res = c.Get(path, params, httplib::Headers{});
  if (!res || res->status != 200) return Json{};
  return Json::parse(res->body, nullptr, false);
}

// Returns -1 for a failed query or an empty result. The counters queried here cannot be negative,
// so a series that does not exist is never mistaken for one that is 0.
double Instant(uint16_t prom, const std::string& expr) {
  const Json j = PrometheusGet(prom, "/api/v1/query", {{"query", expr}});
  if (!j.is_object() || j["data"]["result"].empty()) return -1;
  // An instant vector's value is a pair of timestamp and number, the number written as a string,
  // hence index 1 and stod.
  return std::stod(j["data"]["result"][0]["value"][1].get<std::string>());
}

// The call_id of every exemplar Prometheus keeps for the series of selector.
std::set<std::string> ExemplarCallIDs(uint16_t prom, const std::string& selector) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // The window ends 60 s ahead of the clock and starts 3600 s before that end, so it reaches from
  // 59 minutes ago to one minute from now and does not cut off an exemplar stored a moment ago.
  const long end = std::chrono::duration_cast<std::chrono::seconds>(now).count() + 60;
  const Json j = PrometheusGet(
      prom, "/api/v1/query_exemplars",
      {{"query", selector}, {"start", std::to_string(end - 3600)}, {"end", std::to_string(end)}});
  std::set<std::string> ids;
  if (!j.is_object()) return ids;
  for (const auto& series : j["data"]) {
    for (const auto& e : series["exemplars"]) ids.insert(e["labels"]["call_id"]);
  }
  return ids;
}

TEST(Drilldown, CallRecordsAndExemplarsNameSIPpsCalls) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to capture on lo";
  for (const char* tool : {"sipp", "prometheus"}) {
    if (!OnPath(tool)) GTEST_SKIP() << tool << " missing (packages sip-tester, prometheus)";
  }
  if (!Exists(testsupport::kSippG711)) GTEST_SKIP() << "SIPp's G.711 capture missing";

  const std::string dir = TempDir();
  const auto logs = [&](const std::string& name) {
    return ProcessOptions{.stdout_path = dir + "/" + name + ".out",
                          .stderr_path = dir + "/" + name + ".err"};
  };
  const uint16_t uas_port = FreePort(Protocol::kUDP);
  // Used as both ends of tavrel's RTP range, so only the stream towards the answering side is
  // captured. That is why each record below has exactly one media entry.
  const uint16_t media = testsupport::SippMediaPort();
  const uint16_t http = FreePort(Protocol::kTCP);
  const uint16_t prom = FreePort(Protocol::kTCP);
  const std::string records = dir + "/calls.jsonl";

  Process tavrel(
      {kTavrel, "-iface", "lo", "-bpf", "udp port " + std::to_string(uas_port), "-rtp-port-low",
       std::to_string(media), "-rtp-port-high", std::to_string(media), "-listen",
       "127.0.0.1:" + std::to_string(http), "-node-id", "drill", "-calls.file", records},
      logs("tavrel"));
  // No call may start before this, or its first messages would go uncaptured.
  ASSERT_TRUE(tavrel.WaitForStdout("starting capture")) << tavrel.Out() << tavrel.Err();

  WriteFile(dir + "/prometheus.yml",
            "global:\n  scrape_interval: 1s\n"
            "scrape_configs:\n  - job_name: tavrel\n    static_configs:\n"
            "      - targets: ['127.0.0.1:" +
                std::to_string(http) + "']\n");
  // Without the exemplar-storage feature Prometheus drops the exemplars it scrapes, and the last
  // loop would find none.
  Process prometheus({"prometheus", "--config.file=" + dir + "/prometheus.yml",
                      "--storage.tsdb.path=" + dir + "/data", "--enable-feature=exemplar-storage",
                      "--web.listen-address=127.0.0.1:" + std::to_string(prom)},
                     logs("prometheus"));
  ASSERT_TRUE(WaitUntil([&] {
    httplib::Client c("127.0.0.1", prom);
    auto res = c.Get("/-/ready");
    return res && res->status == 200;
  })) << prometheus.Err();

  // The answering side serves every call of the test; each batch of callers traces its
  // messages, which give the Call-IDs.
  constexpr int kFirst = 2, kSecond = 1;
  Process uas(testsupport::SippCommand(testsupport::SippScenario(kScenarios, dir, "uas_answer.xml"),
                                       uas_port, media, kFirst + kSecond),
              logs("uas"));
  ASSERT_TRUE(WaitUntil([&] { return testsupport::PortInUse(Protocol::kUDP, uas_port); }));
  // Blocks until all n calls are over, so batches never overlap. It returns a value, which rules
  // out ASSERT macros inside it; callers assert on the size of the set instead.
  const auto call = [&](int n, const std::string& name) {
    auto argv = testsupport::SippCommand(
        testsupport::SippScenario(kScenarios, dir, "uac_answer.xml"), FreePort(Protocol::kUDP),
        testsupport::SippMediaPort(), n, "127.0.0.1:" + std::to_string(uas_port));
    argv.insert(argv.end(), {"-trace_msg", "-message_file", dir + "/" + name + ".msg"});
    Process uac(argv, logs(name));
    const auto st = uac.Wait(120s);
    // A timeout leaves st empty, which compares unequal to 0 and so fails here as well.
    EXPECT_EQ(st, 0) << "SIPp failed: " << uac.Err() << "\nsee " << dir;
    return SippCallIDs(dir + "/" + name + ".msg");
  };

  const std::set<std::string> first = call(kFirst, "uac1");
  ASSERT_EQ(first.size(), static_cast<size_t>(kFirst));
  ASSERT_TRUE(WaitUntil([&] { return Records(records).size() == kFirst; }, 30s))
      << ReadFile(records);
  std::set<std::string> recorded;
  for (const auto& r : Records(records)) {
    SCOPED_TRACE(r.dump());
    recorded.insert(r["call_id"]);
    EXPECT_EQ(r["outcome"], "answered");
    EXPECT_EQ(r["node_id"], "drill");
    EXPECT_EQ(r["from_domain"], "example.com");
    EXPECT_EQ(r["to_domain"], "example.org");
    // Must be an ASSERT, as the lines below index the first entry.
    ASSERT_EQ(r["media"].size(), 1u);
    // SIPp plays 236 packets of its capture to the answering side.
    EXPECT_EQ(r["media"][0]["direction"], "to_callee");
    EXPECT_EQ(r["media"][0]["packets"], 236);
    EXPECT_EQ(r["media"][0]["lost"], 0);
    EXPECT_EQ(r["media"][0]["codec"], "PCMA");
  }
  // With exactly two records and two distinct Call-IDs, equal sets also prove that no call was
  // recorded twice.
  EXPECT_EQ(recorded, first);

  // logrotate: rename, then SIGHUP. The monitor goes on, and later calls land in a new file.
  ASSERT_EQ(std::rename(records.c_str(), (records + ".1").c_str()), 0);
  // Has to follow the rename: reopening the path earlier would find the old file again, and later
  // records would follow it to its new name.
  tavrel.Signal(SIGHUP);
  const std::set<std::string> second = call(kSecond, "uac2");
  ASSERT_EQ(second.size(), static_cast<size_t>(kSecond));
  ASSERT_TRUE(WaitUntil([&] { return Records(records).size() == kSecond; }, 30s))
      << "no new file after SIGHUP; tavrel: " << tavrel.Err();
  EXPECT_EQ(Records(records)[0]["call_id"], *second.begin());
  // Still two, so the third record was not appended to the renamed file too.
  EXPECT_EQ(Records(records + ".1").size(), static_cast<size_t>(kFirst));

  std::set<std::string> all = first;
  all.insert(second.begin(), second.end());
  // The total is kFirst + kSecond, 2 + 1 = 3. Waiting for it ensures a scrape taken after the last
  // call was counted.
  ASSERT_TRUE(WaitUntil([&] { return Instant(prom, "sum(tavrel_sip_calls_total)") == 3; }, 60s));
  EXPECT_EQ(Instant(prom, "sum(tavrel_call_records_dropped_total)"), 0);
  // Every call histogram names SIPp's calls, and only them; the latest call is in each.
  for (const char* family :
       {"tavrel_sip_post_dial_delay_seconds_bucket", "tavrel_sip_setup_time_seconds_bucket",
        "tavrel_rtp_jitter_seconds_bucket", "tavrel_rtp_packet_loss_ratio_bucket",
        "tavrel_rtp_mos_bucket"}) {
    // Declared outside the lambda so that the result of the last poll is still there for the
    // membership check.
    std::set<std::string> ids;
    EXPECT_TRUE(WaitUntil(
        [&] {
          // Only the newest call is required. A bucket exposes at most one exemplar, so of two
          // calls falling into the same bucket between scrapes just one can be seen.
          ids = ExemplarCallIDs(prom, family);
          return ids.contains(*second.begin());
        },
        30s))
        << family;
    for (const auto& id : ids) EXPECT_TRUE(all.contains(id)) << family << ": " << id;
  }

  tavrel.Signal(SIGTERM);
  EXPECT_EQ(tavrel.Wait(30s), 0) << tavrel.Err();
  // SIPp leaves by itself after its three calls, so it needs no signal.
  EXPECT_EQ(uas.Wait(60s), 0) << uas.Err();
}

}  // namespace
}  // namespace tavrel::e2e
