// Two tavrel processes capturing the loopback interface share one redis-server, which the test
// freezes (SIGSTOP) for five seconds while SIPp's call is in its media: the nodes keep
// capturing and counting, and the calls after the pause are counted exactly once.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../store/redis_server.h"
#include "e2e/helpers.h"
#include "support/ports.h"
#include "support/process.h"
#include "support/sipp.h"
#include "support/wait.h"

namespace tavrel::e2e {
namespace {

using namespace std::chrono_literals;
using testsupport::FreePort;
using testsupport::OnPath;
using testsupport::Process;
using testsupport::Protocol;
using testsupport::SippCommand;
using testsupport::WaitUntil;

const std::string kTavrel = TAVREL_BIN;
const std::string kScenarios = SIPP_SCENARIO_DIR;

struct Node {
  uint16_t http = 0;
  std::unique_ptr<Process> proc;

  std::vector<Sample> Scrape() const {
    auto body = HTTPGet(http, "/metrics");
    return body ? ParseExposition(*body) : std::vector<Sample>{};
  }
  double Value(const std::string& name, const std::map<std::string, std::string>& want = {}) const {
    return Sum(Scrape(), name, want);
  }
};

TEST(LiveCluster, FrozenRedisStopsNoCaptureAndLaterCallsAreCountedOnce) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to capture on lo";
  if (!OnPath("sipp")) GTEST_SKIP() << "sipp (Debian package sip-tester) not installed";
  if (!Exists(testsupport::kSippG711)) GTEST_SKIP() << "SIPp's G.711 capture missing";
  if (!store::testing::HaveRedisServer()) GTEST_SKIP() << "redis-server not installed";

  const std::string dir = TempDir();
  store::testing::RedisServer redis;
  ASSERT_TRUE(redis.Start());
  const uint16_t uas_answer = FreePort(Protocol::kUDP), uas_busy = FreePort(Protocol::kUDP);
  const uint16_t media = testsupport::SippMediaPort();
  const std::string bpf =
      "udp port " + std::to_string(uas_answer) + " or udp port " + std::to_string(uas_busy);
  const auto logs = [&](const std::string& name) {
    return testsupport::ProcessOptions{.stdout_path = dir + "/" + name + ".out",
                                       .stderr_path = dir + "/" + name + ".err"};
  };

  std::map<std::string, Node> nodes;
  for (const std::string id : {"a", "b"}) {
    Node& n = nodes[id];
    n.http = FreePort(Protocol::kTCP);
    n.proc = std::make_unique<Process>(
        std::vector<std::string>{kTavrel, "-iface", "lo", "-bpf", bpf, "-rtp-port-low",
                                 std::to_string(media), "-rtp-port-high", std::to_string(media),
                                 "-listen", "127.0.0.1:" + std::to_string(n.http), "-node-id", id,
                                 "-redis-addr", redis.Addr()},
        logs("tavrel-" + id));
    ASSERT_TRUE(n.proc->WaitForStdout("starting capture", 20s)) << n.proc->Err();
  }
  // Both nodes listen on the three channels before any call.
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto r = redis.Command(
            {"PUBSUB", "NUMSUB", "tavrel:ports:new", "tavrel:call:state", "tavrel:call:ended"});
        return r && r->integers.size() == 6 && r->integers[1] == 2 && r->integers[3] == 2 &&
               r->integers[5] == 2;
      },
      20s));
  const auto total = [&](const std::string& name,
                         const std::map<std::string, std::string>& want = {}) {
    return nodes["a"].Value(name, want) + nodes["b"].Value(name, want);
  };

  // One answered call: 236 RTP packets to the answerer, then 7.5 s until the BYE.
  Process uas_a(SippCommand(testsupport::SippScenario(kScenarios, dir, "uas_answer.xml"),
                            uas_answer, media, 1),
                logs("uasA"));
  ASSERT_TRUE(WaitUntil([&] { return testsupport::PortInUse(Protocol::kUDP, uas_answer); }, 20s));
  Process uac_a(SippCommand(testsupport::SippScenario(kScenarios, dir, "uac_answer.xml"),
                            FreePort(Protocol::kUDP), testsupport::SippMediaPort(), 1,
                            "127.0.0.1:" + std::to_string(uas_answer)),
                logs("uacA"));
  // Refused calls, some while the store is frozen and some after.
  constexpr int kDuring = 3, kAfter = 5;
  Process uas_b(SippCommand(testsupport::SippScenario(kScenarios, dir, "uas_busy.xml"), uas_busy,
                            testsupport::SippMediaPort(), kDuring + kAfter),
                logs("uasB"));
  ASSERT_TRUE(WaitUntil([&] { return testsupport::PortInUse(Protocol::kUDP, uas_busy); }, 20s));
  const auto refuse = [&](int calls, const std::string& name) {
    Process uac(SippCommand(testsupport::SippScenario(kScenarios, dir, "uac_busy.xml"),
                            FreePort(Protocol::kUDP), testsupport::SippMediaPort(), calls,
                            "127.0.0.1:" + std::to_string(uas_busy)),
                logs(name));
    const auto st = uac.Wait(60s);
    return st.has_value() && *st == 0;
  };

  // Freeze the store once both nodes count the call's media (7 s of it).
  ASSERT_TRUE(WaitUntil(
      [&] {
        return nodes["a"].Value("tavrel_rtp_packets_total") > 0 &&
               nodes["b"].Value("tavrel_rtp_packets_total") > 0;
      },
      20s))
      << "the nodes never attributed the call's media";
  const std::string owner = nodes["a"].Value("tavrel_sip_active_calls") == 1 ? "a" : "b";
  const std::string other = owner == "a" ? "b" : "a";
  ASSERT_EQ(nodes[owner].Value("tavrel_sip_active_calls"), 1);
  const auto paused_at = std::chrono::steady_clock::now();
  redis.Pause();
  ASSERT_TRUE(refuse(kDuring, "uacDuring")) << "SIPp failed, see " << dir;
  // The SIP of those calls has reached both nodes; their packet threads, which handed its store
  // work over, go on counting the media (one waiting on the store would count nothing more).
  const double owner_after_sip = nodes[owner].Value("tavrel_rtp_packets_total");
  const double other_after_sip = nodes[other].Value("tavrel_rtp_packets_total");
  std::this_thread::sleep_until(paused_at + 5s);  // the rest of the outage, not a wait for a result
  EXPECT_GT(nodes[owner].Value("tavrel_rtp_packets_total"), owner_after_sip);
  EXPECT_GT(nodes[other].Value("tavrel_rtp_packets_total"), other_after_sip);
  redis.Resume();
  for (auto* p : {&uac_a, &uas_a}) {
    const auto st = p->Wait(60s);
    ASSERT_TRUE(st.has_value() && *st == 0) << "SIPp failed, see " << dir;
  }

  // Calls after the pause are counted exactly once, on one node; one of the pause is counted
  // once if its claim was made, and never otherwise. Every claim is in the store.
  ASSERT_TRUE(refuse(kAfter, "uacAfter")) << "SIPp failed, see " << dir;
  ASSERT_TRUE(uas_b.Wait(60s).has_value());
  const auto claims = [&] {
    auto r = redis.Command({"KEYS", "tavrel:owner:*"});
    return r ? static_cast<double>(r->integers.size()) : -1.0;
  };
  ASSERT_TRUE(WaitUntil(
      [&] {
        const double counted = total("tavrel_sip_calls_total");
        return total("tavrel_sip_active_calls") == 0 && counted >= 1 + kAfter &&
               counted == claims();
      },
      20s))
      << "counted " << total("tavrel_sip_calls_total") << ", claims " << claims() << ", active "
      << total("tavrel_sip_active_calls");
  EXPECT_EQ(total("tavrel_sip_calls_total", {{"outcome", "answered"}}), 1);
  EXPECT_LE(total("tavrel_sip_calls_total", {{"outcome", "failed"}}), kDuring + kAfter);
  EXPECT_EQ(total("tavrel_sip_active_calls"), 0);
  EXPECT_EQ(nodes[owner].Value("tavrel_rtp_packets_total"), 236)
      << "the owner missed media of its announced call";
  for (auto& [id, n] : nodes) {
    EXPECT_EQ(n.Value("tavrel_capture_packets_dropped_total"), 0) << "node " << id;
    EXPECT_EQ(n.Value("tavrel_sip_messages_total", {{"method", "INVITE"}}), 1 + kDuring + kAfter)
        << "node " << id;
    n.proc->Signal(SIGTERM);
    const auto st = n.proc->Wait(30s);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(*st, 0) << n.proc->Err();
  }
}

}  // namespace
}  // namespace tavrel::e2e
