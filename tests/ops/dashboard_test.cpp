// The Grafana dashboard against a real Prometheus: tavrel captures SIPp calls on the loopback
// interface, a Prometheus of the test's own scrapes it every second with the rules loaded, and
// every expression of the dashboard (its panels' targets and its variables) must evaluate
// without error. The key panels must show what the calls were, and every rule must evaluate.
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "ops/files.h"
#include "support/ports.h"
#include "support/process.h"
#include "support/sipp.h"
#include "support/wait.h"

namespace tavrel::ops {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::FreePort;
using testsupport::OnPath;
using testsupport::PortInUse;
using testsupport::Process;
using testsupport::ProcessOptions;
using testsupport::Protocol;
using testsupport::WaitUntil;

const std::string kSource = TAVREL_SOURCE_DIR;
const std::string kScenarios = kSource + "/tests/e2e/sipp";
const std::string kG711 = testsupport::kSippG711;

// ---- Prometheus's HTTP API ------------------------------------------------------------------

struct Answer {
  std::string error;  // empty when the query succeeded
  json data;
};

Answer Get(uint16_t port, const std::string& path, const httplib::Params& params) {
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(std::chrono::seconds(30));
  auto res = c.Get(path, params, httplib::Headers{});
  if (!res) return {"no answer from Prometheus", {}};
  const json body = json::parse(res->body, nullptr, false);
  if (body.is_discarded()) return {"not JSON: " + res->body, {}};
  if (body.value("status", "") != "success") {
    return {body.value("errorType", "") + ": " + body.value("error", res->body), {}};
  }
  return {"", body["data"]};
}

Answer Instant(uint16_t port, const std::string& expr) {
  return Get(port, "/api/v1/query", {{"query", expr}});
}

Answer Range(uint16_t port, const std::string& expr) {
  const auto now = std::time(nullptr);
  return Get(port, "/api/v1/query_range",
             {{"query", expr},
              {"start", std::to_string(now - 120)},
              {"end", std::to_string(now)},
              {"step", "5"}});
}

// The values of an instant vector.
std::vector<double> Values(const Answer& a) {
  std::vector<double> out;
  if (!a.error.empty() || !a.data.contains("result")) return out;
  for (const auto& s : a.data["result"]) out.push_back(std::stod(s["value"][1].get<std::string>()));
  return out;
}

// ---- The dashboard --------------------------------------------------------------------------

struct Expression {
  std::string where;  // panel title or variable name
  std::string expr;
};

void CollectTargets(const json& panels, std::vector<Expression>& out) {
  for (const auto& p : panels) {
    for (const auto& t : p.value("targets", json::array())) {
      out.push_back(
          {p.value("title", "?") + " [" + t.value("refId", "?") + "]", t.value("expr", "")});
    }
    CollectTargets(p.value("panels", json::array()), out);
  }
}

// Grafana's variables as a dashboard with every variable at "All" and a 5-minute range uses
// them: regular expressions match everything.
std::string Substitute(std::string expr) {
  const std::vector<std::pair<std::string, std::string>> vars = {
      {"$__rate_interval", "1m"}, {"$__range", "5m"},  {"$__interval", "15s"}, {"$job", ".*"},
      {"$instance", ".*"},        {"$to_domain", ".*"}};
  for (const auto& [name, value] : vars) {
    for (auto at = expr.find(name); at != std::string::npos; at = expr.find(name, at)) {
      expr.replace(at, name.size(), value);
    }
  }
  return expr;
}

// ---- SIPp -----------------------------------------------------------------------------------

// A scenario of the whole-program tests, copied into dir.
std::string Scenario(const std::string& dir, const std::string& name) {
  return testsupport::SippScenario(kScenarios, dir, name);
}

// One kind of call: an answering SIPp that serves every call of the test, and callers.
struct Peer {
  std::string name;  // uas_<name>.xml and uac_<name>.xml
  uint16_t port;
  std::unique_ptr<Process> uas;
};

TEST(DashboardTest, EveryExpressionEvaluatesOnLiveCalls) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to capture on lo";
  for (const char* tool : {"sipp", "prometheus"}) {
    if (!OnPath(tool)) GTEST_SKIP() << tool << " missing (packages sip-tester, prometheus)";
  }
  if (!Exists(kG711)) GTEST_SKIP() << "SIPp's G.711 capture missing: " << kG711;

  const json dashboard = json::parse(ReadFile(kSource + "/dist/grafana/tavrel.json"));
  std::vector<Expression> targets;
  CollectTargets(dashboard["panels"], targets);
  ASSERT_GT(targets.size(), 10u);

  const std::string dir = TempDir();
  const auto logs = [&](const std::string& name) {
    return ProcessOptions{.stdout_path = dir + "/" + name + ".out",
                          .stderr_path = dir + "/" + name + ".err"};
  };
  // Phase one opens a series for every outcome, phase two moves them: a counter's first
  // sample is no increase, so only phase two shows in rates.
  const std::map<std::string, std::pair<int, int>> calls = {
      {"answer", {1, 2}}, {"busy", {1, 1}}, {"cancel", {1, 1}}};
  std::vector<Peer> peers;
  std::string bpf;
  for (const auto& [name, count] : calls) {
    peers.push_back({name, FreePort(Protocol::kUDP), nullptr});
    bpf +=
        (bpf.empty() ? "" : " or ") + std::string("udp port ") + std::to_string(peers.back().port);
  }
  const uint16_t media = testsupport::SippMediaPort();
  const uint16_t http = FreePort();
  const uint16_t prom = FreePort();

  Process tavrel({TAVREL_BIN, "-iface", "lo", "-bpf", bpf, "-rtp-port-low", std::to_string(media),
                  "-rtp-port-high", std::to_string(media), "-listen",
                  "127.0.0.1:" + std::to_string(http), "-node-id", "ops"},
                 logs("tavrel"));
  ASSERT_TRUE(tavrel.WaitForStdout("starting capture")) << tavrel.Out() << tavrel.Err();

  WriteFile(dir + "/prometheus.yml",
            "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
            "rule_files:\n  - " +
                kSource +
                "/dist/prometheus/tavrel.rules.yml\n"
                "scrape_configs:\n  - job_name: tavrel\n    static_configs:\n"
                "      - targets: ['127.0.0.1:" +
                std::to_string(http) + "']\n");
  Process prometheus({"prometheus", "--config.file=" + dir + "/prometheus.yml",
                      "--storage.tsdb.path=" + dir + "/data",
                      "--web.listen-address=127.0.0.1:" + std::to_string(prom)},
                     logs("prometheus"));
  ASSERT_TRUE(WaitUntil([&] {
    httplib::Client c("127.0.0.1", prom);
    auto res = c.Get("/-/ready");
    return res && res->status == 200;
  })) << prometheus.Err();

  for (auto& p : peers) {
    const uint16_t uas_media = p.name == "answer" ? media : testsupport::SippMediaPort();
    const auto& [first, second] = calls.at(p.name);
    p.uas =
        std::make_unique<Process>(testsupport::SippCommand(Scenario(dir, "uas_" + p.name + ".xml"),
                                                           p.port, uas_media, first + second),
                                  logs("uas_" + p.name));
  }
  ASSERT_TRUE(WaitUntil([&] {
    for (const auto& p : peers) {
      if (!PortInUse(Protocol::kUDP, p.port)) return false;
    }
    return true;
  }));

  const auto total = [&](const std::string& expr) {
    const auto v = Values(Instant(prom, expr));
    return v.empty() ? -1.0 : v[0];
  };
  int ended = 0;
  for (int phase = 0; phase < 2; ++phase) {
    std::vector<std::unique_ptr<Process>> callers;
    for (const auto& p : peers) {
      const auto& [first, second] = calls.at(p.name);
      const int n = phase == 0 ? first : second;
      ended += n;
      callers.push_back(std::make_unique<Process>(
          testsupport::SippCommand(Scenario(dir, "uac_" + p.name + ".xml"),
                                   FreePort(Protocol::kUDP), testsupport::SippMediaPort(), n,
                                   "127.0.0.1:" + std::to_string(p.port)),
          logs("uac_" + p.name + std::to_string(phase))));
    }
    for (auto& c : callers) {
      const auto st = c->Wait(120s);
      ASSERT_TRUE(st.has_value()) << "SIPp did not finish; see " << dir;
      ASSERT_EQ(*st, 0) << "SIPp failed: " << c->Err() << "\nsee " << dir;
    }
    // Prometheus has scraped every call of the phase.
    ASSERT_TRUE(WaitUntil([&] { return total("sum(tavrel_sip_calls_total)") == ended; }, 60s))
        << "Prometheus sees " << total("sum(tavrel_sip_calls_total)") << " calls of " << ended;
  }

  for (const auto& t : targets) {
    const std::string expr = Substitute(t.expr);
    EXPECT_EQ(expr.find('$'), std::string::npos) << t.where << ": variable left in " << expr;
    EXPECT_EQ(Instant(prom, expr).error, "") << t.where << ": " << expr;
    EXPECT_EQ(Range(prom, expr).error, "") << t.where << ": " << expr;
  }
  for (const auto& v : dashboard["templating"]["list"]) {
    if (v.value("type", "") != "query") continue;
    // label_values(<selector>, <label>): the selector has to match series.
    const std::string q = v["query"]["query"];
    const auto open = q.find('('), comma = q.rfind(',');
    ASSERT_TRUE(q.rfind("label_values(", 0) == 0 && comma != std::string::npos) << q;
    const std::string selector = Substitute(q.substr(open + 1, comma - open - 1));
    EXPECT_GT(total("count(" + selector + ")"), 0)
        << "variable " << v.value("name", "") << ": " << selector;
  }

  // The key panels, by title: phase two answered 2 of 4 calls, none failed in the network. The
  // ratios of rates are off by a little: rate() extrapolates each series to the edges of its
  // samples, and the answered calls' series began a few seconds after the others.
  const auto panel = [&](const std::string& title) {
    for (const auto& t : targets) {
      if (t.where == title + " [A]") return Values(Instant(prom, Substitute(t.expr)));
    }
    ADD_FAILURE() << "no panel " << title;
    return std::vector<double>{};
  };
  const struct {
    std::string title;
    double want;
  } key_panels[] = {{"Answer-seizure ratio", 0.5},
                    {"Answer-seizure ratio by route", 0.5},
                    {"Network effectiveness ratio", 1},
                    {"Network effectiveness ratio by route", 1},
                    {"Active calls", 0},
                    {"Targets up", 1}};
  for (const auto& k : key_panels) {
    const auto v = panel(k.title);
    ASSERT_EQ(v.size(), 1u) << k.title;
    EXPECT_NEAR(v[0], k.want, 0.01) << k.title;
  }
  const auto per_minute = panel("Calls per minute");
  ASSERT_EQ(per_minute.size(), 1u);
  EXPECT_GT(per_minute[0], 0);
  EXPECT_EQ(panel("Calls by outcome").size(), 3u);  // answered, canceled, failed
  const auto mos = panel("Mean MOS by codec");
  ASSERT_EQ(mos.size(), 1u);  // PCMA
  EXPECT_GE(mos[0], 1);
  EXPECT_LE(mos[0], 4.5);

  // Every rule has been evaluated without error, and the recorded ASR comes to the panel's once
  // the rules have been evaluated after the last scrape.
  EXPECT_TRUE(WaitUntil(
      [&] { return std::abs(total("route:tavrel_sip_asr:ratio_rate5m") - 0.5) < 0.01; }, 30s))
      << total("route:tavrel_sip_asr:ratio_rate5m");
  const Answer rules = Get(prom, "/api/v1/rules", {});
  ASSERT_EQ(rules.error, "");
  int evaluated = 0;
  for (const auto& g : rules.data["groups"]) {
    for (const auto& r : g["rules"]) {
      EXPECT_EQ(r.value("health", ""), "ok") << r.value("name", "") << ": " << r.dump();
      ++evaluated;
    }
  }
  EXPECT_GT(evaluated, 10);
}

}  // namespace
}  // namespace tavrel::ops
