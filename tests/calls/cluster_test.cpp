// Two complete monitor nodes sharing one real redis-server: each node has its own registry,
// Redis store and recorder with its store worker and its subscription loop on a thread,
// exactly as start-up wires them. Node A sees a call's SIP, node B only its RTP.
#include <atomic>
#include <barrier>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include "../store/redis_server.h"
#include "calls/recorder.h"
#include "metrics/metrics.h"
#include "series_sum.h"
#include "sipmsg/message.h"
#include "store/redis_store.h"
#include "support/wait.h"

namespace tavrel::calls {
namespace {

using metrics::Metrics;
using metrics::New;
using metrics::Options;

using namespace std::chrono_literals;
using Labels = std::map<std::string, std::string>;
using testsupport::WaitUntil;

// ---- Traffic -------------------------------------------------------------------------------

constexpr std::string_view kCaller = "10.1.0.1";
constexpr std::string_view kCallee = "10.1.0.2";

// The caller receives media at 10.1.0.1:<offer_port>, the callee at 10.1.0.2:<answer_port>.
std::string SDPBody(std::string_view ip, int port) {
  return "v=0\r\no=- 1 1 IN IP4 " + std::string(ip) + "\r\ns=-\r\nc=IN IP4 " + std::string(ip) +
         "\r\nt=0 0\r\nm=audio " + std::to_string(port) +
         " RTP/AVP 0 101\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:101 telephone-event/8000\r\n"
         "a=sendrecv\r\n";
}

// One SIP message of the call between alice@pbx1.example.com and bob@carrier.example.net, run
// through the real parser.
sipmsg::Message SIP(const std::string& first_line, const std::string& call_id, int cseq,
                    const std::string& cseq_method, bool to_tag, const std::string& body = "") {
  std::string text = first_line + "\r\n";
  text += "Via: SIP/2.0/UDP 10.1.0.1:5060;branch=z9hG4bK-" + call_id + "-" + cseq_method + "\r\n";
  text += "From: \"Alice\" <sip:alice@pbx1.example.com>;tag=a1\r\n";
  text += std::string("To: <sip:bob@carrier.example.net>") + (to_tag ? ";tag=b1" : "") + "\r\n";
  text += "Call-ID: " + call_id + "\r\n";
  text += "CSeq: " + std::to_string(cseq) + " " + cseq_method + "\r\n";
  text += "Contact: <sip:alice@10.1.0.1:5060>\r\nMax-Forwards: 70\r\n";
  if (!body.empty()) text += "Content-Type: application/sdp\r\n";
  text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  auto m = sipmsg::Parse(text);
  EXPECT_TRUE(m.has_value()) << m.error().Text() << "\n" << text;
  return m ? *m : sipmsg::Message{};
}

struct Leg {
  sipmsg::Message msg;
  bool from_caller;
};

// INVITE with SDP, 180, 200 with SDP, ACK, BYE, 200.
std::vector<Leg> CallFlow(const std::string& id, int offer_port, int answer_port) {
  const std::string ruri = "sip:bob@carrier.example.net SIP/2.0";
  return {
      {SIP("INVITE " + ruri, id, 1, "INVITE", false, SDPBody(kCaller, offer_port)), true},
      {SIP("SIP/2.0 180 Ringing", id, 1, "INVITE", true), false},
      {SIP("SIP/2.0 200 OK", id, 1, "INVITE", true, SDPBody(kCallee, answer_port)), false},
      {SIP("ACK " + ruri, id, 1, "ACK", true), true},
      {SIP("BYE " + ruri, id, 2, "BYE", true), true},
      {SIP("SIP/2.0 200 OK", id, 2, "BYE", true), false},
  };
}

// The call's labels: the addresses and normalised domains of its INVITE. Media announced by the
// 200 (sent the other way) is reported under them too, on every node.
const Labels kCallLabels{{"src_ip", "10.1.0.1"},
                         {"dst_ip", "10.1.0.2"},
                         {"from_domain", "example.com"},
                         {"to_domain", "example.net"}};

Labels With(Labels base, const Labels& more) {
  base.insert(more.begin(), more.end());
  return base;
}

rtp::MediaAddr Addr(std::string_view ip, int port) {
  return *rtp::MediaAddr::FromText(std::string(ip) + ":" + std::to_string(port));
}

// ---- One monitor node ----------------------------------------------------------------------

class Node {
 public:
  Node(const std::string& redis_addr, std::string id) {
    Options o;
    o.exclude_exporter_metrics = true;
    o.collectors_given = true;
    o.capture = false;
    m = New("test", "rev", o);
    store::RedisOptions ro;
    ro.addr = redis_addr;
    st = store::NewRedis(std::move(ro));
    rec = NewRecorder(*m, *st, std::move(id), {WithDialogTTL(2h), WithStoreWorker(4096)});
    run = std::jthread([r = rec.get()](std::stop_token stop) { r->Run(stop); });
  }
  ~Node() {
    run.request_stop();
    run.join();
    rec.reset();
    (void)st->Close();
  }

  base::Status Record(const Leg& leg) const {
    const base::TimePoint now = base::SystemClock().Now();
    return leg.from_caller ? rec->Record(leg.msg, "udp", kCaller, kCallee, now)
                           : rec->Record(leg.msg, "udp", kCallee, kCaller, now);
  }

  // n PCMU packets of one stream to dst, continuing its sequence numbers and capture clock.
  void SendRTP(const rtp::MediaAddr& dst, int n, uint32_t ssrc) {
    static const std::vector<uint8_t> payload = [] {
      std::vector<uint8_t> p(160);
      for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>(0x10 + (i * 37) % 0x60);
      return p;
    }();
    for (int i = 0; i < n; ++i) {
      auto& s = seq[ssrc];
      rtp::Header h;
      h.version = 2;
      h.payload_type = 0;
      h.sequence_number = s;
      h.timestamp = uint32_t{s} * 160;
      h.ssrc = ssrc;
      h.payload_len = 160;
      ++s;
      capture_ns += 20'000'000;
      rec->RecordRTP(payload, dst, capture_ns, h);
    }
  }

  // See SumSeries.
  double Value(const std::string& name, const Labels& want = {}) const {
    auto fams = m->Registry().Gather();
    EXPECT_TRUE(fams.has_value()) << fams.error().Text();
    return fams ? testing::SumSeries(*fams, name, want) : -1;
  }

  // Sends one packet at a time to dst until this node counts more packets under want (the
  // announcement has then reached its correlator; an earlier call may have counted under the
  // same labels). Packets sent before that are dropped by design, so the caller measures
  // exact counts only from here on.
  bool Attributes(const rtp::MediaAddr& dst, const Labels& want, uint32_t ssrc) {
    const double before = Value("tavrel_rtp_packets_total", want);
    return WaitUntil([&] {
      SendRTP(dst, 1, ssrc);
      return Value("tavrel_rtp_packets_total", want) > before;
    });
  }

  std::shared_ptr<Metrics> m;
  std::unique_ptr<store::RedisStore> st;
  std::unique_ptr<Recorder> rec;
  std::jthread run;
  std::map<uint32_t, uint16_t> seq;
  int64_t capture_ns = base::ToUnixNanos(base::SystemClock().Now());
};

// ---- Fixture -------------------------------------------------------------------------------

class ClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!store::testing::HaveRedisServer()) {
      GTEST_SKIP() << "redis-server is not installed (/usr/bin/redis-server): "
                      "the two-node tests need a real server";
    }
    ASSERT_TRUE(server_.Start()) << "redis-server did not start on " << server_.Addr();
    a_ = std::make_unique<Node>(server_.Addr(), "node-a");
    b_ = std::make_unique<Node>(server_.Addr(), "node-b");
    ASSERT_TRUE(BothSubscribed()) << "the subscription loops did not subscribe";
  }
  void TearDown() override {
    a_.reset();
    b_.reset();
  }

  // Pub/sub is fire-and-forget: a message published before a node subscribed never reaches it.
  // Waits until the server counts both nodes on each of the three channels.
  bool BothSubscribed() {
    return WaitUntil([&] {
      auto r = server_.Command({"PUBSUB", "NUMSUB", std::string(store::kChannelPortsNew),
                                std::string(store::kChannelCallState),
                                std::string(store::kChannelCallEnded)});
      if (!r || r->integers.size() != 6) return false;
      for (size_t i = 1; i < 6; i += 2) {
        if (r->integers[i] != 2) return false;
      }
      return true;
    });
  }

  std::string Owner(const std::string& call_id) {
    auto r = server_.Command({"GET", "tavrel:owner:" + call_id});
    return r ? r->str : "";
  }

  // Node A records legs [from, to) of flow, each one successfully, and waits for its store
  // work to be done.
  void RecordOnA(const std::vector<Leg>& flow, size_t from, size_t to) {
    const double errors = a_->Value("tavrel_store_errors_total");
    for (size_t i = from; i < to; ++i) {
      auto s = a_->Record(flow[i]);
      ASSERT_TRUE(s.has_value()) << "leg " << i << ": " << s.error().Text();
    }
    a_->rec->DrainStore();
    EXPECT_EQ(a_->Value("tavrel_store_errors_total"), errors);
  }

  // Node B attributes RTP to both media addresses of the call, with the call's labels, and
  // counts every packet from then on.
  void ExpectBAttributes(int offer_port, int answer_port) {
    const auto to_caller = Addr(kCaller, offer_port), to_callee = Addr(kCallee, answer_port);
    const Labels call = With(kCallLabels, {{"codec", "PCMU"}});
    ASSERT_TRUE(b_->Attributes(to_caller, call, 1)) << "B never attributed RTP to the caller";
    ASSERT_TRUE(b_->Attributes(to_callee, call, 2)) << "B never attributed RTP to the callee";
    const double before = b_->Value("tavrel_rtp_packets_total", call);
    const double bytes = b_->Value("tavrel_rtp_bytes_total", call);
    b_->SendRTP(to_caller, 20, 1);
    b_->SendRTP(to_callee, 20, 2);
    EXPECT_EQ(b_->Value("tavrel_rtp_packets_total", call), before + 40);
    EXPECT_EQ(b_->Value("tavrel_rtp_bytes_total", call), bytes + 40 * 160);
  }

  store::testing::RedisServer server_;
  std::unique_ptr<Node> a_, b_;
};

// ---- Tests ---------------------------------------------------------------------------------

TEST_F(ClusterTest, SignallingNodeCountsTheCallAndMediaNodeAttributesItsRTP) {
  const std::string id = "split-1@pbx1.example.com";
  const auto flow = CallFlow(id, 40000, 50000);
  RecordOnA(flow, 0, 4);  // up to the ACK: answered, both media addresses announced
  ExpectBAttributes(40000, 50000);
  EXPECT_EQ(a_->Value("tavrel_sip_active_calls", kCallLabels), 1);
  RecordOnA(flow, 4, flow.size());

  // Counted once, on the claiming node.
  EXPECT_EQ(Owner(id), "node-a");
  EXPECT_EQ(a_->Value("tavrel_sip_calls_total", With(kCallLabels, {{"outcome", "answered"}})), 1);
  EXPECT_EQ(a_->Value("tavrel_sip_calls_total"), 1);
  EXPECT_EQ(a_->Value("tavrel_sip_active_calls", kCallLabels), 0);
  EXPECT_EQ(a_->Value("tavrel_sip_call_duration_seconds", kCallLabels), 1);
  EXPECT_EQ(a_->Value("tavrel_sip_messages_total", {{"method", "INVITE"}}), 1);
  EXPECT_EQ(a_->Value("tavrel_sip_sdp_messages_total"), 2);
  EXPECT_EQ(a_->Value("tavrel_rtp_packets_total"), 0);  // A saw no media
  for (const char* fam : {"tavrel_sip_calls_total", "tavrel_sip_active_calls",
                          "tavrel_sip_messages_total", "tavrel_sip_call_duration_seconds"}) {
    EXPECT_EQ(b_->Value(fam), 0) << fam << " on the media-only node";
  }

  // A's call-ended message makes B observe the call's quality once, with the labels of the
  // announcement its first packet matched, and forget the call's addresses.
  ASSERT_TRUE(WaitUntil([&] { return b_->Value("tavrel_rtp_mos", kCallLabels) == 1; }))
      << "B never observed the call's quality";
  EXPECT_EQ(b_->Value("tavrel_rtp_mos", With(kCallLabels, {{"codec", "PCMU"}})), 1);
  EXPECT_EQ(b_->Value("tavrel_rtp_jitter_seconds", kCallLabels), 1);
  EXPECT_EQ(b_->Value("tavrel_rtp_packet_loss_ratio", kCallLabels), 1);
  const double packets = b_->Value("tavrel_rtp_packets_total");
  b_->SendRTP(Addr(kCaller, 40000), 5, 1);
  b_->SendRTP(Addr(kCallee, 50000), 5, 2);
  EXPECT_EQ(b_->Value("tavrel_rtp_packets_total"), packets) << "addresses still registered";
}

TEST_F(ClusterTest, CallClaimedByBothNodesAtOnceIsCountedOnce) {
  // Both nodes see every SIP message of each call; each node records its copy on its own
  // thread, the two INVITEs released together.
  constexpr int kCalls = 30;
  std::vector<std::vector<Leg>> flows;
  for (int i = 0; i < kCalls; ++i) {
    flows.push_back(
        CallFlow("race-" + std::to_string(i) + "@pbx1.example.com", 41000 + 2 * i, 51000 + 2 * i));
  }
  std::barrier together(2);
  std::atomic<int> failures{0};
  auto play = [&](Node& n) {
    for (int i = 0; i < kCalls; ++i) {
      together.arrive_and_wait();
      for (const auto& leg : flows[static_cast<size_t>(i)]) {
        if (!n.Record(leg)) ++failures;
      }
    }
  };
  std::thread ta(play, std::ref(*a_)), tb(play, std::ref(*b_));
  ta.join();
  tb.join();
  a_->rec->DrainStore();
  b_->rec->DrainStore();
  ASSERT_EQ(failures.load(), 0);
  ASSERT_EQ(a_->Value("tavrel_store_errors_total") + b_->Value("tavrel_store_errors_total"), 0);

  const double on_a = a_->Value("tavrel_sip_calls_total");
  const double on_b = b_->Value("tavrel_sip_calls_total");
  EXPECT_EQ(on_a + on_b, kCalls);
  EXPECT_EQ(a_->Value("tavrel_sip_calls_total", {{"outcome", "answered"}}), on_a);
  EXPECT_EQ(b_->Value("tavrel_sip_calls_total", {{"outcome", "answered"}}), on_b);
  EXPECT_EQ(a_->Value("tavrel_sip_active_calls"), 0);
  EXPECT_EQ(b_->Value("tavrel_sip_active_calls"), 0);
  EXPECT_EQ(
      a_->Value("tavrel_sip_call_duration_seconds") + b_->Value("tavrel_sip_call_duration_seconds"),
      kCalls);

  // The node that counted each call is the one holding its claim.
  int owned_by_a = 0, owned_by_b = 0;
  for (int i = 0; i < kCalls; ++i) {
    const std::string who = Owner("race-" + std::to_string(i) + "@pbx1.example.com");
    owned_by_a += who == "node-a";
    owned_by_b += who == "node-b";
  }
  EXPECT_EQ(owned_by_a, on_a);
  EXPECT_EQ(owned_by_b, on_b);

  // Both nodes count every message they saw.
  EXPECT_EQ(a_->Value("tavrel_sip_messages_total", {{"method", "INVITE"}}), kCalls);
  EXPECT_EQ(b_->Value("tavrel_sip_messages_total", {{"method", "INVITE"}}), kCalls);
  EXPECT_EQ(b_->Value("tavrel_sip_responses_total", {{"cseq_method", "BYE"}}), kCalls);
}

TEST_F(ClusterTest, MediaNodeAttributesAgainAfterRedisRestart) {
  const auto first = CallFlow("before-restart@pbx1.example.com", 42000, 52000);
  RecordOnA(first, 0, first.size() - 2);
  ExpectBAttributes(42000, 52000);
  RecordOnA(first, first.size() - 2, first.size());
  // Pub/sub is best effort: a call-ended message still in the server's output buffer dies with
  // it. Let it arrive first.
  ASSERT_TRUE(WaitUntil([&] { return b_->Value("tavrel_rtp_mos", kCallLabels) == 1; }));

  server_.Stop();
  // While the server is down A's store reads fail and are counted (the messages still are);
  // nothing hangs.
  const auto lost = CallFlow("during-outage@pbx1.example.com", 43000, 53000);
  EXPECT_TRUE(a_->Record(lost[0]).has_value());
  a_->rec->DrainStore();
  EXPECT_EQ(a_->Value("tavrel_sip_messages_total", {{"method", "INVITE"}}), 2);
  EXPECT_EQ(a_->Value("tavrel_store_errors_total", {{"op", "get_dialog"}}), 1);
  EXPECT_EQ(a_->Value("tavrel_sip_active_calls"), 0);
  ASSERT_TRUE(server_.Start()) << "redis-server did not restart";

  // Each node's subscriptions come back on their own, with the loops still running.
  ASSERT_TRUE(BothSubscribed()) << "the subscriptions were not renewed after the restart";

  const std::string id = "after-restart@pbx1.example.com";
  const auto flow = CallFlow(id, 44000, 54000);
  a_->Record(flow[0]);
  a_->rec->DrainStore();
  RecordOnA(flow, 1, 4);
  ExpectBAttributes(44000, 54000);
  RecordOnA(flow, 4, flow.size());
  EXPECT_EQ(Owner(id), "node-a");
  EXPECT_EQ(a_->Value("tavrel_sip_calls_total", {{"outcome", "answered"}}), 2);
  EXPECT_EQ(b_->Value("tavrel_sip_calls_total"), 0);
  ASSERT_TRUE(WaitUntil([&] { return b_->Value("tavrel_rtp_mos", kCallLabels) == 2; }))
      << "B never observed the quality of the call after the restart: mos samples "
      << b_->Value("tavrel_rtp_mos") << ", packets " << b_->Value("tavrel_rtp_packets_total");
}

TEST_F(ClusterTest, PausedRedisHoldsUpNoRecordingAndLaterCallsAreCountedOnce) {
  // A call answered and announced before the pause.
  const auto before = CallFlow("before-pause@pbx1.example.com", 45000, 55000);
  RecordOnA(before, 0, 4);
  ExpectBAttributes(45000, 55000);

  server_.Pause();
  // Both nodes see the SIP of new calls while the server answers nothing: every Record returns
  // (the server is still frozen when they have), and the media of the announced call is still
  // counted in full.
  constexpr int kDuring = 10;
  for (int i = 0; i < kDuring; ++i) {
    for (const auto& leg : CallFlow("during-pause-" + std::to_string(i) + "@pbx1.example.com",
                                    46000 + 2 * i, 56000 + 2 * i)) {
      EXPECT_TRUE(a_->Record(leg).has_value());
      EXPECT_TRUE(b_->Record(leg).has_value());
    }
  }
  const Labels call = With(kCallLabels, {{"codec", "PCMU"}});
  const double packets = b_->Value("tavrel_rtp_packets_total", call);
  b_->SendRTP(Addr(kCaller, 45000), 50, 1);
  b_->SendRTP(Addr(kCallee, 55000), 50, 2);
  EXPECT_EQ(b_->Value("tavrel_rtp_packets_total", call), packets + 100);
  std::this_thread::sleep_for(5s);  // the length of the outage itself, not a wait for a result
  server_.Resume();
  a_->rec->DrainStore();
  b_->rec->DrainStore();

  // A call of the pause is counted once if its claim was made (the store may have run it after
  // the time-out, and the claim sent again finds its node the owner) and never otherwise.
  const double counted_before =
      a_->Value("tavrel_sip_calls_total") + b_->Value("tavrel_sip_calls_total");
  int claimed_during = 0;
  for (int i = 0; i < kDuring; ++i) {
    claimed_during += !Owner("during-pause-" + std::to_string(i) + "@pbx1.example.com").empty();
  }
  EXPECT_EQ(counted_before, claimed_during);

  // Calls after the pause are counted exactly once across the two nodes, each by the node
  // that holds its claim.
  constexpr int kAfter = 20;
  for (int i = 0; i < kAfter; ++i) {
    for (const auto& leg : CallFlow("after-pause-" + std::to_string(i) + "@pbx1.example.com",
                                    47000 + 2 * i, 57000 + 2 * i)) {
      EXPECT_TRUE(a_->Record(leg).has_value());
      EXPECT_TRUE(b_->Record(leg).has_value());
    }
  }
  a_->rec->DrainStore();
  b_->rec->DrainStore();
  const double on_a = a_->Value("tavrel_sip_calls_total");
  const double on_b = b_->Value("tavrel_sip_calls_total");
  EXPECT_EQ(on_a + on_b - counted_before, kAfter);
  int owned = 0;
  for (int i = 0; i < kAfter; ++i) {
    const std::string who = Owner("after-pause-" + std::to_string(i) + "@pbx1.example.com");
    owned += who == "node-a" || who == "node-b";
  }
  EXPECT_EQ(owned, kAfter);
  // Only the call answered before the pause is still in progress.
  EXPECT_EQ(a_->Value("tavrel_sip_active_calls"), 1);
  EXPECT_EQ(b_->Value("tavrel_sip_active_calls"), 0);
}

// A node that sees both the SIP and the media of a call hands its own announcements to its
// correlator at once: the first packet after the answer counts. Their echoes from the store are
// skipped, so the call's addresses are not registered again after it ended.
TEST_F(ClusterTest, OwnAnnouncementsCountTheFirstPacketsAndTheirEchoesAreSkipped) {
  const std::string id = "both@pbx1.example.com";
  const auto flow = CallFlow(id, 48000, 58000);
  RecordOnA(flow, 0, 1);  // the claim's round trip, long done when the answer comes
  for (size_t i = 1; i < 3; ++i) ASSERT_TRUE(a_->Record(flow[i]).has_value());
  const Labels call = With(kCallLabels, {{"codec", "PCMU"}});
  a_->SendRTP(Addr(kCaller, 48000), 10, 1);
  a_->SendRTP(Addr(kCallee, 58000), 10, 2);
  EXPECT_EQ(a_->Value("tavrel_rtp_packets_total", call), 20);
  RecordOnA(flow, 3, flow.size());

  EXPECT_EQ(a_->Value("tavrel_rtp_mos", kCallLabels), 1);

  // A sentinel announced after everything A published: once A attributes media to it, A has
  // read every echo of its own announcements on that channel (a channel keeps its order).
  store::PortsNewMsg sentinel;
  sentinel.call_id = "sentinel";
  sentinel.addrs = {"10.9.9.9:49000"};
  sentinel.src_ip = "10.9.9.9";
  sentinel.pt_map = {{0, store::CodecInfo{"PCMU", 8000}}};
  ASSERT_TRUE(
      server_.Command({"PUBLISH", std::string(store::kChannelPortsNew), store::ToJSON(sentinel)}));
  ASSERT_TRUE(a_->Attributes(Addr("10.9.9.9", 49000), {{"src_ip", "10.9.9.9"}}, 3));
  a_->SendRTP(Addr(kCaller, 48000), 10, 1);
  EXPECT_EQ(a_->Value("tavrel_rtp_packets_total", call), 20) << "addresses registered again";
}

}  // namespace
}  // namespace tavrel::calls
