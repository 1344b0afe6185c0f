/*
 * Feeds hand-built SIP messages and RTP packets to a Recorder and checks the metrics, published
 * store messages and call records that come out. The fixture's Build makes a new registry and
 * recorder over one store and one manual clock; Record and SendRTP then feed it, while Value,
 * Series, Exported and Drain read the results back. A channel has to be watched before the
 * messages of interest are recorded, since a subscriber gets just what is published after it
 * joined. Time stands still until a test advances the clock, so durations can be compared exactly.
 * FaultyStore sits between the recorder and an in-memory store to inject failures and stalls, and
 * tests go around it through its inner store to prepare or inspect state.
 */
#include "calls/recorder.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/log.h"
#include "series_sum.h"
#include "store/memory_store.h"
#include "support/wait.h"

namespace tavrel::calls {
namespace {

using metrics::Metrics;
using metrics::New;
using metrics::Options;

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// ---- Failure-injecting store ---------------------------------------------------------------

// Forwards to an in-memory store, failing the operations a test switches off and counting
// every call.
class FaultyStore final : public store::Store {
 public:
  // The in-memory store gets the test's clock, so its notion of time moves with the same Advance
  // calls as the recorder's.
  explicit FaultyStore(const base::Clock& clock) : inner(store::NewMemory(clock)) {}

  // Atomic because a store worker or a second thread may be inside the store while the test thread
  // flips a flag. A flag is read anew on each call, so a failure can be switched on for one
  // message and off again for the next.
  std::atomic<bool> fail_get{false}, fail_claim{false}, fail_set{false}, fail_media{false},
      fail_addrs{false}, fail_evict{false};
  // Raised before the failure flags are looked at, so a call that is made to fail counts too.
  // Close and Execute do not raise it themselves.
  std::atomic<int> calls{0};
  // A plain std::function without a lock: assign it before the thread that will enter the store
  // starts, and clear it after that thread has been joined.
  std::function<void()> on_addrs;  // runs inside GetMediaAddrsForCall, to stall it

  // A claim has three results. True and false are both successes, false meaning that another node
  // holds the call, and Record accepts it without an error. An injected failure is an error, which
  // Record hands back to its caller when no store worker is used.
  base::Result<bool> ClaimDialog(const base::SharedText& c, std::string_view n,
                                 std::chrono::nanoseconds ttl) override {
    ++calls;
    if (fail_claim) return base::Fail("claim: connection refused");
    return inner->ClaimDialog(c, n, ttl);
  }
  // The injected failure comes before forwarding, so the inner store keeps the dialog as it was
  // last stored. Tests build on this to apply the same response a second time.
  base::Status SetDialog(const dialog::Dialog& d, std::chrono::nanoseconds ttl) override {
    ++calls;
    if (fail_set) return base::Fail("set: connection refused");
    return inner->SetDialog(d, ttl);
  }
  base::Result<std::optional<dialog::Dialog>> GetDialog(std::string_view c) override {
    ++calls;
    if (fail_get) return base::Fail("get: connection refused");
    return inner->GetDialog(c);
  }
  base::Status SetMediaCallID(std::string_view a, const base::SharedText& c,
                              std::chrono::nanoseconds ttl) override {
    ++calls;
    if (fail_media) return base::Fail("media: connection refused");
    return inner->SetMediaCallID(a, c, ttl);
  }
  base::Result<std::optional<std::string>> GetCallIDForMedia(std::string_view a) override {
    ++calls;
    return inner->GetCallIDForMedia(a);
  }
  // The hook runs ahead of the failure check, so a stall works whether or not the read then fails.
  base::Result<std::vector<std::string>> GetMediaAddrsForCall(std::string_view c) override {
    ++calls;
    if (on_addrs) on_addrs();
    if (fail_addrs) return base::Fail("addrs: connection refused");
    return inner->GetMediaAddrsForCall(c);
  }
  base::Status SetRTPMeta(std::string_view k, const store::RTPMeta& m,
                          std::chrono::nanoseconds ttl) override {
    ++calls;
    return inner->SetRTPMeta(k, m, ttl);
  }
  base::Result<std::optional<store::RTPMeta>> GetRTPMeta(std::string_view k) override {
    ++calls;
    return inner->GetRTPMeta(k);
  }
  base::Status ExpireCall(std::string_view c) override {
    ++calls;
    return inner->ExpireCall(c);
  }
  // Failing this operation pushes Flush onto its other path, where the recorder evicts by the
  // idleness of the calls in its own table and reads their media addresses one call at a time.
  base::Result<std::vector<store::EvictedEntry>> EvictOlderThan(base::TimePoint t) override {
    ++calls;
    if (fail_evict) return base::Fail("evict: connection refused");
    return inner->EvictOlderThan(t);
  }
  base::Status Publish(std::stop_token s, std::string_view ch, std::string_view p) override {
    ++calls;
    return inner->Publish(s, ch, p);
  }
  base::Result<std::shared_ptr<store::PayloadChannel>> Subscribe(std::stop_token s,
                                                                 std::string_view ch) override {
    ++calls;
    return inner->Subscribe(s, ch);
  }
  base::Status Close() override { return inner->Close(); }
  // Runs on the store worker's thread. The batch goes to the base class and not to inner, so that
  // its operations come back through the overrides above and meet the failure flags; handed to
  // inner, they would pass the flags by.
  void Execute(std::span<store::Op> ops) override {
    if (on_execute) on_execute();
    Store::Execute(ops);
  }

  // Public so that tests can act as another node or look at stored state. Calls made through it
  // are neither counted nor made to fail.
  std::unique_ptr<store::Store> inner;
  std::function<void()> on_execute;  // runs before each batch a store worker hands over
};

// Holds a store worker inside the store until opened.
struct Gate {
  // The worker sets entered and the test sets open. Once open is true it stays true, so later
  // batches pass without waiting.
  std::atomic<bool> entered{false}, open{false};
  void Pass() {
    // Set before the wait: a test blocks until it sees entered, so setting it afterwards would
    // leave both sides waiting for each other. The test must also open the gate before it calls
    // DrainStore, which waits for this worker.
    entered = true;
    while (!open) std::this_thread::yield();
  }
};

// ---- Messages ------------------------------------------------------------------------------

constexpr std::string_view kOffer =
    "v=0\r\no=- 1 1 IN IP4 10.0.0.1\r\ns=-\r\nc=IN IP4 10.0.0.1\r\nt=0 0\r\n"
    "m=audio 40000 RTP/AVP 8 101\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:101 telephone-event/8000\r\n"
    "a=sendrecv\r\n";
constexpr std::string_view kAnswer =
    "v=0\r\no=- 2 2 IN IP4 10.0.0.2\r\ns=-\r\nc=IN IP4 10.0.0.2\r\nt=0 0\r\n"
    "m=audio 50000 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\n";

// Leaves to_tag empty, which makes an INVITE one that opens a call; the ladder test fills it in to
// get an INVITE inside a dialog. The CSeq method follows the method unless given, and stays as it
// was when a test changes m.method afterwards.
sipmsg::Message Request(const std::string& method, std::string call_id,
                        const std::string& cseq_method = "") {
  sipmsg::Message m;
  m.kind = sipmsg::kKindRequest;
  m.method = method;
  m.call_id = std::move(call_id);
  m.from.host = "pbx1.example.com";
  m.from_tag = "ft";
  m.to.host = "192.0.2.7";
  m.cseq_num = 1;
  m.cseq_method = cseq_method.empty() ? method : cseq_method;
  return m;
}

// The content type is set just for a body that has text, so Invite(id, "") carries no SDP at all:
// nothing is announced and no SDP message is counted.
sipmsg::Message Invite(std::string call_id, std::string_view body = kOffer,
                       std::string content_type = "application/sdp") {
  auto m = Request("INVITE", std::move(call_id));
  m.body = std::string(body);
  if (!body.empty()) m.content_type = std::move(content_type);
  return m;
}

// Repeats the CSeq number, host names and from_tag of Request, so the response fits the request
// with the same Call-ID, and adds the callee's tag. The CSeq method says which request is
// answered: a 200 to INVITE answers the call, a 200 to BYE ends it.
sipmsg::Message Response(std::string call_id, int64_t code, std::string cseq_method = "INVITE",
                         std::string_view body = {}) {
  sipmsg::Message m;
  m.kind = sipmsg::kKindResponse;
  m.status_code = code;
  m.call_id = std::move(call_id);
  m.from.host = "pbx1.example.com";
  m.from_tag = "ft";
  m.to.host = "192.0.2.7";
  m.to_tag = "tt";
  m.cseq_num = 1;
  m.cseq_method = std::move(cseq_method);
  if (!body.empty()) {
    m.body = std::string(body);
    m.content_type = "application/sdp";
  }
  return m;
}

// A payload of 160 bytes is 20 ms of PCMA at 8000 samples a second, one byte a sample. The fixed
// default ssrc makes the packets of separate SendRTP calls one stream, so a jump in sequence
// numbers between them shows as loss.
rtp::Header RTPHeader(uint16_t seq, uint32_t ts, uint32_t ssrc = 0x1234) {
  rtp::Header h;
  h.version = 2;
  h.payload_type = 8;
  h.sequence_number = seq;
  h.timestamp = ts;
  h.ssrc = ssrc;
  h.payload_len = 160;
  return h;
}

// ---- Fixture -------------------------------------------------------------------------------

constexpr std::string_view kSrc = "10.0.0.1";
// The packet addresses of a message from caller to callee. The fixture's Record uses them for
// responses too; tests where the direction matters call rec_->Record with the two swapped.
constexpr std::string_view kDst = "10.0.0.2";

// The store and the clock live for the whole test, while Build replaces the registry and the
// recorder. A test that calls Build more than once therefore starts its metrics from zero but
// still finds old dialogs and claims in the store, and needs new Call-IDs for each round.
class RecorderTest : public ::testing::Test {
 protected:
  void Build(std::vector<RecorderOption> extra = {}, bool sip = true, bool rtp = true) {
    Options o;
    o.exclude_exporter_metrics = true;
    o.collectors_given = true;
    o.capture = false;
    o.sip = sip;
    o.rtp = rtp;
    m_ = New("test", "rev", o);
    // The defaults come first and the test's options after them, so a later option of the same
    // kind takes effect. The scrape test depends on this order to put its own clock in place of
    // clock_.
    std::vector<RecorderOption> opts{WithClock(clock_), WithDialogTTL(2h)};
    for (auto& e : extra) opts.push_back(std::move(e));
    rec_ = NewRecorder(*m_, st_, "node-a", opts);
  }
  // A fixed start far from the epoch makes runs repeatable and leaves room to subtract hours, as
  // the Flush cut-offs do, without going below zero.
  void SetUp() override { clock_.Set(base::FromUnixNanos(1'700'000'000'000'000'000)); }

  // Subscribes a test reader to a channel of the store.
  std::shared_ptr<store::PayloadChannel> Watch(std::string_view channel) {
    // Subscribes through inner, so the reader is not counted among the recorder's store calls. No
    // test signals stop_, so the subscription lasts until the fixture goes away.
    auto q = st_.inner->Subscribe(stop_.get_token(), channel);
    EXPECT_TRUE(q.has_value());
    return *q;
  }
  // Takes what is waiting now and does not block, so with a store worker DrainStore has to run
  // first. Messages are removed as they are read: a second Drain of the same channel returns just
  // what was published in between.
  static std::vector<std::string> Drain(store::PayloadChannel& q) {
    std::vector<std::string> out;
    while (auto p = q.TryReceive()) out.push_back(**p);
    return out;
  }

  // For messages the recorder must accept; a test that expects an error calls rec_->Record itself.
  // The message carries the clock's present time, so advance the clock before calling this. ASSERT
  // leaves this helper alone, and the test goes on after it.
  void Record(const sipmsg::Message& msg, std::string_view transport = "udp") {
    auto s = rec_->Record(msg, transport, kSrc, kDst, clock_.Now());
    ASSERT_TRUE(s.has_value()) << s.error().Text();
  }
  // Sends n packets to ip:port, which has to be the address a party announced in its SDP for them
  // to count. Sequence numbers run from first_seq without a gap: first_seq 16 and n 20 give 16 to
  // 35.
  void SendRTP(uint32_t ip, uint16_t port, int n, uint16_t first_seq = 1) {
    static const std::vector<uint8_t> payload(160, 0xD5);
    for (int i = 0; i < n; ++i) {
      const uint16_t seq = static_cast<uint16_t>(first_seq + i);
      // Advances before each packet, so the first arrives 20 ms after whatever came before and the
      // clock ends n * 20 ms later. Call durations measured across this helper include that time.
      clock_.Advance(20ms);
      rec_->RecordRTP(payload, rtp::MediaAddr{ip, port}, base::ToUnixNanos(clock_.Now()),
                      RTPHeader(seq, seq * 160u));
    }
  }

  // See SumSeries.
  double Value(const std::string& name, const std::map<std::string, std::string>& want = {},
               bool sum = false) {
    // For a histogram the result is the number of observations, or their total when sum is true;
    // three calls of 2 s would give 3 and 6. An empty want takes in each label set of the family,
    // which reveals stray series. A failed gather gives -1, which equals no expected count.
    auto fams = m_->Registry().Gather();
    EXPECT_TRUE(fams.has_value()) << fams.error().Text();
    return fams ? testing::SumSeries(*fams, name, want, sum) : -1;
  }
  // The number of series of family name whose labels include every pair of want.
  int Series(const std::string& name, const std::map<std::string, std::string>& want) {
    // Tells a series that exists at 0 from one that does not exist, which Value cannot. With an
    // empty want it counts the family's series; a failed gather gives -1.
    auto fams = m_->Registry().Gather();
    if (!fams) return -1;
    int n = 0;
    for (const auto& f : *fams) {
      if (f.name != name) continue;
      for (const auto& series : f.metric) {
        // A label name occurs once in a series, so the matches reach want.size() exactly when each
        // wanted pair is present. Further labels on the series do not matter.
        int matched = 0;
        for (const auto& l : series.label)
          matched += want.contains(l.name) && want.at(l.name) == l.value;
        n += matched == static_cast<int>(want.size());
      }
    }
    return n;
  }
  // A family with labels turns up in the gathered output once it has a series, so false shows that
  // nothing has been counted under the name yet. That is stricter than a Value of 0.
  bool Exported(const std::string& name) {
    auto fams = m_->Registry().Gather();
    if (!fams) return false;
    for (const auto& f : *fams) {
      if (f.name == name) return true;
    }
    return false;
  }

  // The order of these members matters. st_ is built from clock_, so the clock comes first; rec_
  // is last and so destroyed first, while the metrics, store and clock it was given by reference
  // still exist.
  base::ManualClock clock_;
  FaultyStore st_{clock_};
  std::stop_source stop_;
  std::shared_ptr<Metrics> m_;
  std::unique_ptr<Recorder> rec_;
};

// The labels that calls from Invite get when sent from kSrc to kDst. The caller's host
// pbx1.example.com is cut down to example.com, while the callee's host is an IP address and stays
// whole.
const std::map<std::string, std::string> kCallLabels{{"src_ip", "10.0.0.1"},
                                                     {"dst_ip", "10.0.0.2"},
                                                     {"from_domain", "example.com"},
                                                     {"to_domain", "192.0.2.7"}};

// insert leaves existing keys alone, so on a duplicate the value in base wins. Use it to add
// labels, not to replace them.
std::map<std::string, std::string> With(std::map<std::string, std::string> base,
                                        std::map<std::string, std::string> more) {
  base.insert(more.begin(), more.end());
  return base;
}

// FromText wants an address with a port, so a throwaway port 1 is added and just the ip part is
// kept. The result is dereferenced unchecked: pass a valid dotted address.
uint32_t IP(std::string_view dotted) {
  return rtp::MediaAddr::FromText(std::string(dotted) + ":1")->ip;
}

// ---- Label functions -----------------------------------------------------------------------

TEST(RecorderLabels, StatusClassBoundaries) {
  // Pairs on both sides of each class border. Codes just outside the SIP range go to the nearest
  // class, 99 to 1xx and 700 to 6xx, which keeps the class label to a small fixed set.
  const std::vector<std::pair<int64_t, std::string_view>> cases{
      {99, "1xx"},  {100, "1xx"}, {199, "1xx"}, {200, "2xx"}, {299, "2xx"}, {300, "3xx"},
      {404, "4xx"}, {500, "5xx"}, {599, "5xx"}, {600, "6xx"}, {699, "6xx"}, {700, "6xx"}};
  for (const auto& [code, want] : cases) EXPECT_EQ(StatusClass(code), want) << code;
}

// A terminated call counts as answered because a call that was refused or given up ends in the
// failed or canceled state instead. States that are not an end, and numbers with no outcome of
// their own, give "unknown".
TEST(RecorderLabels, OutcomeOfEndedStatesOnly) {
  EXPECT_EQ(OutcomeLabel(dialog::kStateTerminated), "answered");
  EXPECT_EQ(OutcomeLabel(dialog::kStateFailed), "failed");
  EXPECT_EQ(OutcomeLabel(dialog::kStateCanceled), "canceled");
  EXPECT_EQ(OutcomeLabel(dialog::kStateAnswered), "unknown");
  EXPECT_EQ(OutcomeLabel(static_cast<dialog::State>(9)), "unknown");
}

// Each of the first three streams fails one condition: the wrong media type, port 0 (a stream that
// is switched off) and no codec. The fourth qualifies, and its first codec is taken, PCMA and not
// PCMU. Its missing direction becomes "unknown" so that the label is never empty.
TEST(RecorderLabels, PrimaryAudioSkipsPortZeroAndCodeclessStreams) {
  sdp::SessionDescription sd;
  sd.streams.push_back({"video", 5000, "10.0.0.1", "sendrecv", {{96, "H264", 90000}}, false});
  sd.streams.push_back({"audio", 0, "10.0.0.1", "sendrecv", {{0, "PCMU", 8000}}, false});
  sd.streams.push_back({"audio", 4000, "10.0.0.1", "sendrecv", {}, false});
  sd.streams.push_back(
      {"audio", 4002, "10.0.0.1", "", {{8, "PCMA", 8000}, {0, "PCMU", 8000}}, false});
  const auto p = PrimaryAudioCodec(sd);
  EXPECT_EQ(p.codec, "PCMA");
  EXPECT_EQ(p.direction, "unknown");

  sd.streams.pop_back();
  const auto none = PrimaryAudioCodec(sd);
  EXPECT_EQ(none.codec, "unknown");
  EXPECT_EQ(none.direction, "unknown");
}

// Payload type 8 is in both streams and keeps the first meaning, PCMA at 8000; type 0 is new in
// the second and is added. With 101 that makes three entries. A description without streams gives
// an empty map.
TEST(RecorderLabels, PTMapFirstStreamWins) {
  sdp::SessionDescription sd;
  sd.streams.push_back(
      {"audio", 4000, "a", "sendrecv", {{8, "PCMA", 8000}, {101, "telephone-event", 8000}}, false});
  sd.streams.push_back(
      {"audio", 4002, "a", "sendrecv", {{8, "OTHER", 16000}, {0, "PCMU", 8000}}, false});
  const auto pt = BuildPTMap(sd);
  ASSERT_EQ(pt.size(), 3u);
  EXPECT_EQ(pt.at(8), (store::CodecInfo{"PCMA", 8000}));
  EXPECT_EQ(pt.at(0), (store::CodecInfo{"PCMU", 8000}));
  EXPECT_TRUE(BuildPTMap(sdp::SessionDescription{}).empty());
}

TEST(RecorderLabels, NoProxyFromAnyStream) {
  EXPECT_FALSE(SDPHasNoProxy(""));
  EXPECT_FALSE(SDPHasNoProxy("not sdp at all"));
  EXPECT_FALSE(SDPHasNoProxy(kOffer));
  // The attribute follows the second m= line and so belongs to the second stream alone. One stream
  // that carries it is enough.
  EXPECT_TRUE(
      SDPHasNoProxy(std::string(kOffer) + "m=audio 40002 RTP/AVP 0\r\na=nortpproxy:yes\r\n"));
}

// ---- A whole call --------------------------------------------------------------------------

TEST_F(RecorderTest, AnsweredCallWithoutMediaCountsOnceAndPublishesEveryState) {
  // The timeline, in seconds from the INVITE: 180 at 1.5, 200 at 3.75, BYE at 64.75 and its 200 at
  // 64.85. The timings checked below come from these points.
  Build();
  auto states = Watch(store::kChannelCallState);
  auto ended = Watch(store::kChannelCallEnded);
  auto ports = Watch(store::kChannelPortsNew);

  Record(Invite("c1"));
  EXPECT_EQ(Value("tavrel_sip_active_calls", kCallLabels), 1);
  clock_.Advance(1500ms);
  Record(Response("c1", 180));
  clock_.Advance(2250ms);
  Record(Response("c1", 200, "INVITE", kAnswer));
  clock_.Advance(61s);
  Record(Request("BYE", "c1"));
  clock_.Advance(100ms);
  Record(Response("c1", 200, "BYE"));

  EXPECT_EQ(Value("tavrel_sip_active_calls", kCallLabels), 0);
  EXPECT_EQ(Value("tavrel_sip_calls_total", With(kCallLabels, {{"outcome", "answered"}})), 1);
  // Read without labels, the total would also show a second count under another outcome or label
  // set.
  EXPECT_EQ(Value("tavrel_sip_calls_total"), 1);
  EXPECT_EQ(Value("tavrel_sip_post_dial_delay_seconds", kCallLabels), 1);
  EXPECT_DOUBLE_EQ(Value("tavrel_sip_post_dial_delay_seconds", kCallLabels, true), 1.5);
  EXPECT_DOUBLE_EQ(Value("tavrel_sip_setup_time_seconds", kCallLabels, true), 3.75);
  // Measured from the answer to the 200 for the BYE, not to the BYE itself: 61 s + 0.1 s.
  EXPECT_DOUBLE_EQ(Value("tavrel_sip_call_duration_seconds", kCallLabels, true), 61.1);
  EXPECT_EQ(Value("tavrel_sip_call_duration_seconds", kCallLabels), 1);
  // The call was answered and no packet was sent, so it counts as a call without media.
  EXPECT_EQ(Value("tavrel_rtp_no_media_calls_total", kCallLabels), 1);

  EXPECT_EQ(Value("tavrel_sip_messages_total",
                  With(kCallLabels, {{"method", "INVITE"}, {"transport", "udp"}})),
            1);
  EXPECT_EQ(Value("tavrel_sip_messages_total", {{"method", "BYE"}}), 1);
  EXPECT_EQ(Value("tavrel_sip_responses_total", {{"class", "2xx"}, {"cseq_method", "INVITE"}}), 1);
  EXPECT_EQ(Value("tavrel_sip_responses_total", {{"class", "2xx"}, {"cseq_method", "BYE"}}), 1);
  EXPECT_EQ(
      Value("tavrel_sip_sdp_messages_total",
            With(kCallLabels, {{"codec", "PCMA"}, {"direction", "sendrecv"}, {"role", "offer"}})),
      1);
  EXPECT_EQ(Value("tavrel_sip_sdp_messages_total", {{"role", "answer"}}), 1);

  std::vector<std::string> names;
  for (const auto& j : Drain(*states)) {
    auto msg = store::CallStateMsgFromJSON(j);
    ASSERT_TRUE(msg.has_value());
    EXPECT_EQ(msg->call_id, "c1");
    names.push_back(msg->state);
  }
  // One state for each of the five messages, in the order they were recorded.
  EXPECT_THAT(names, ElementsAre("calling", "ringing", "answered", "terminating", "terminated"));

  const auto ended_msgs = Drain(*ended);
  ASSERT_EQ(ended_msgs.size(), 1u);
  auto em = store::CallEndedMsgFromJSON(ended_msgs[0]);
  ASSERT_TRUE(em.has_value());
  EXPECT_EQ(em->call_id, "c1");
  // Holds the addresses of both parties, gathered over the whole call. The store promises no order
  // here, so the comparison ignores it.
  EXPECT_THAT(em->addrs, ::testing::UnorderedElementsAre("10.0.0.1:40000", "10.0.0.2:50000"));

  const auto port_msgs = Drain(*ports);
  ASSERT_EQ(port_msgs.size(), 2u);
  auto pm = store::PortsNewMsgFromJSON(port_msgs[0]);
  ASSERT_TRUE(pm.has_value());
  EXPECT_THAT(pm->addrs, ElementsAre("10.0.0.1:40000"));
  // The announcement carries the dialog TTL that Build sets, 2 h = 7200 s.
  EXPECT_EQ(pm->ttl_seconds, 7200);
  EXPECT_EQ(pm->src_ip, "10.0.0.1");
  EXPECT_EQ(pm->from_domain, "example.com");
  EXPECT_EQ(pm->to_domain, "192.0.2.7");
  EXPECT_EQ(pm->pt_map.at(101), (store::CodecInfo{"telephone-event", 8000}));
}

TEST_F(RecorderTest, AnsweredCallWithMediaObservesQualityAndNoNoMedia) {
  // Inline delivery hands announcements to the media side within Record. Run is not started here,
  // so without this option the packets sent next would find no known address.
  Build({WithInlineDelivery()});
  Record(Invite("c1"));
  Record(Response("c1", 200, "INVITE", kAnswer));
  SendRTP(IP("10.0.0.2"), 50000, 50);
  SendRTP(IP("10.0.0.9"), 50000, 5);  // nobody announced this address
  Record(Request("BYE", "c1"));
  Record(Response("c1", 200, "BYE"));

  EXPECT_EQ(Value("tavrel_rtp_packets_total", With(kCallLabels, {{"codec", "PCMA"}})), 50);
  EXPECT_EQ(Value("tavrel_rtp_packets_total"), 50);
  EXPECT_EQ(Value("tavrel_rtp_bytes_total"), 50 * 160);
  // One observation for the call in each quality family, since just one direction carried media.
  EXPECT_EQ(Value("tavrel_rtp_jitter_seconds", kCallLabels), 1);
  EXPECT_EQ(Value("tavrel_rtp_packet_loss_ratio", kCallLabels), 1);
  EXPECT_EQ(Value("tavrel_rtp_mos", With(kCallLabels, {{"codec", "PCMA"}})), 1);
  EXPECT_EQ(Value("tavrel_rtp_no_media_calls_total"), 0);
  EXPECT_EQ(Value("tavrel_sip_calls_total", {{"outcome", "answered"}}), 1);
}

TEST_F(RecorderTest, RunFeedsTheCorrelatorFromTheBus) {
  // Built without inline delivery, so announcements can reach the correlator by no other way than
  // the store's channel and the Run loop.
  Build();
  std::jthread loop([&](std::stop_token s) { rec_->Run(s); });
  // The loop subscribes on its own thread; announce until one announcement got through.
  uint16_t seq = 1;
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    if (Value("tavrel_rtp_packets_total") > 0) return true;
    Record(Invite("c1"));
    // Each try sends a packet with a new sequence number. The INVITE before it is a retransmission
    // from the second try on, and announces the same address again without opening another call.
    SendRTP(IP("10.0.0.1"), 40000, 1, seq++);
    return false;
  }));
  // The number of packets counted depends on when the subscription took hold, so a lower bound is
  // as much as can be checked.
  EXPECT_GE(Value("tavrel_rtp_packets_total", With(kCallLabels, {{"codec", "PCMA"}})), 1);
  loop.request_stop();
  loop.join();  // Run returns on the stop signal
}

TEST_F(RecorderTest, RunWithRTPOffOnlyWaitsForStop) {
  // SIP on, RTP off. Run then has nothing to feed but must still come back on the stop signal, or
  // the join below would hang.
  Build({}, true, false);
  std::jthread loop([&](std::stop_token s) { rec_->Run(s); });
  loop.request_stop();
  loop.join();
  Record(Invite("c1"));
  EXPECT_FALSE(Exported("tavrel_rtp_packets_total"));
}

// ---- Outcomes ------------------------------------------------------------------------------

TEST_F(RecorderTest, OutcomesOfCancelAndRefusal) {
  // The 200 in the first call answers the CANCEL; the INVITE gets its own final response, the 487.
  // That 487 and the 486 of the second call are the two 4xx responses counted at the end.
  Build();
  Record(Invite("cancel"));
  Record(Response("cancel", 180));
  Record(Request("CANCEL", "cancel"));
  Record(Response("cancel", 200, "CANCEL"));
  Record(Response("cancel", 487));

  Record(Invite("busy"));
  Record(Response("busy", 486));
  Record(Request("ACK", "busy"));

  EXPECT_EQ(Value("tavrel_sip_calls_total", {{"outcome", "canceled"}}), 1);
  EXPECT_EQ(Value("tavrel_sip_calls_total", {{"outcome", "failed"}}), 1);
  EXPECT_EQ(Value("tavrel_sip_calls_total"), 2);
  EXPECT_EQ(Value("tavrel_sip_active_calls"), 0);
  EXPECT_EQ(Value("tavrel_sip_post_dial_delay_seconds"), 1);  // the cancelled call rang
  // Neither call was answered, so there is no setup time, and no media was to be expected of them.
  EXPECT_EQ(Value("tavrel_sip_setup_time_seconds"), 0);
  EXPECT_EQ(Value("tavrel_rtp_no_media_calls_total"), 0);
  EXPECT_EQ(Value("tavrel_sip_responses_total", {{"class", "4xx"}}), 2);
}

// SIP ladders as they come from real equipment, and the figures an operator must see for
// each. Steps are applied one second apart unless a step says otherwise.
TEST_F(RecorderTest, CallLaddersGiveTheirFigures) {
  // One message of a ladder. The wait comes before the message, so with the default the first one
  // is recorded at 1 s. The Call-ID "x" is replaced by an id of the case when the step is played.
  struct Step {
    sipmsg::Message msg;
    std::chrono::milliseconds after = 1s;
  };
  // A to_tag marks an INVITE inside an existing dialog, such as a re-INVITE; without one, the
  // INVITE starts a call or tries it again. A higher cseq tells a new attempt from a
  // retransmission.
  auto invite = [](uint32_t cseq, std::string to_tag = "") {
    auto m = Invite("x");
    m.cseq_num = cseq;
    m.to_tag = std::move(to_tag);
    return m;
  };
  // The CSeq number has to be that of the request being answered: the 488 with number 2 refuses
  // the re-INVITE and leaves the call that number 1 set up alone.
  auto resp = [](int64_t code, uint32_t cseq = 1, std::string method = "INVITE") {
    auto m = Response("x", code, std::move(method));
    m.cseq_num = cseq;
    return m;
  };
  auto req = [](const std::string& method, uint32_t cseq = 1) {
    auto m = Request(method, "x");
    m.cseq_num = cseq;
    return m;
  };
  // The defaults stand for "none", so a case lists just what it expects. Empty outcomes mean that
  // no call may be counted as ended.
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::map<std::string, double> outcomes;
    std::map<std::string, double> failures = {};  // status -> calls
    double setup_times = 0;                       // calls with a setup time
    double duration_sum = 0;                      // seconds over the answered calls
    double active = 0;                            // at the end
  };
  // Durations run from the answer to the 200 for the BYE. In the first case the INVITE is at 1 s,
  // its 200 at 2, the re-INVITE at 38, the 488 at 39, the BYE at 79 and its 200 at 80, which gives
  // 78. After 407, 422 or 302 the caller is expected to try again, so the call stays open and the
  // next INVITE belongs to it. A 503 or 486 ends the attempt: a new CSeq then opens a second call,
  // the same CSeq is a repeat and opens nothing.
  const std::vector<Case> cases = {
      {"failed T.38 re-INVITE keeps the call",
       {{invite(1)},
        {resp(200)},
        {invite(2, "tt"), 36s},
        {resp(488, 2)},
        {req("BYE", 3), 40s},
        {resp(200, 3, "BYE")}},
       {{"answered", 1}},
       {},
       1,
       78},
      {"CANCEL after the answer changes nothing",
       {{invite(1)}, {resp(200)}, {req("CANCEL")}, {req("BYE", 2), 10s}, {resp(200, 2, "BYE")}},
       {{"answered", 1}},
       {},
       1,
       12},
      {"200 crossing the CANCEL answers",
       {{invite(1)},
        {resp(180)},
        {req("CANCEL")},
        {resp(200)},
        {req("BYE", 2), 5s},
        {resp(200, 2, "BYE")}},
       {{"answered", 1}},
       {},
       1,
       6},
      {"CANCEL then 487",
       {{invite(1)}, {resp(180)}, {req("CANCEL")}, {resp(200, 1, "CANCEL")}, {resp(487)}},
       {{"canceled", 1}},
       {}},
      {"BYE before any answer",
       {{invite(1)}, {resp(180)}, {req("BYE", 2)}, {resp(200, 2, "BYE")}},
       {{"canceled", 1}},
       {}},
      {"retries after 407, 422 and 302 are one call",
       {{invite(1)},
        {resp(407)},
        {invite(2)},
        {resp(422, 2)},
        {invite(3)},
        {resp(302, 3)},
        {invite(4)},
        {resp(200, 4)},
        {req("BYE", 5)},
        {resp(200, 5, "BYE")}},
       {{"answered", 1}},
       {},
       1,
       2},
      {"failover after a 503 is a second attempt",
       {{invite(1)},
        {resp(503)},
        {req("ACK")},
        {invite(2)},
        {resp(200, 2)},
        {req("BYE", 3)},
        {resp(200, 3, "BYE")}},
       {{"failed", 1}, {"answered", 1}},
       {{"503", 1}},
       1,
       2},
      {"a retransmitted failed INVITE is not",
       {{invite(1)}, {resp(486)}, {invite(1)}, {resp(486)}},
       {{"failed", 1}},
       {{"486", 1}}},
      {"an INVITE inside an unknown dialog opens nothing", {{invite(2, "tt")}, {resp(200, 2)}}, {}},
      {"a never answered call waits for its final response",
       {{invite(1)}, {resp(180)}},
       {},
       {},
       0,
       0,
       1},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Build();
    // The store outlives Build, so a reused id would find the dialog of the case before.
    const std::string id = "ladder-" + std::to_string(n++);
    for (const auto& step : c.steps) {
      clock_.Advance(step.after);
      auto m = step.msg;
      m.call_id = id;
      Record(m);
    }
    double calls = 0;
    for (const auto& [outcome, want] : c.outcomes) {
      EXPECT_EQ(Value("tavrel_sip_calls_total", {{"outcome", outcome}}), want) << outcome;
      calls += want;
    }
    // Comparing the whole total with the sum of the expected outcomes also catches an outcome the
    // case does not list.
    EXPECT_EQ(Value("tavrel_sip_calls_total"), calls);
    for (const auto& [status, want] : c.failures) {
      EXPECT_EQ(Value("tavrel_sip_call_failures_total", With(kCallLabels, {{"status", status}})),
                want)
          << status;
    }
    // Each expected status has one series, so an unexpected status shows as one too many.
    EXPECT_EQ(Series("tavrel_sip_call_failures_total", {}), static_cast<int>(c.failures.size()));
    EXPECT_EQ(Value("tavrel_sip_setup_time_seconds"), c.setup_times);
    EXPECT_DOUBLE_EQ(Value("tavrel_sip_call_duration_seconds", {}, true), c.duration_sum);
    EXPECT_EQ(Value("tavrel_sip_active_calls"), c.active);
  }
}

TEST_F(RecorderTest, MessageWithoutCallIDIsCountedAndStartsNothing) {
  // Messages without a Call-ID cannot be told apart by call, and a dialog for them would merge
  // unrelated calls. They raise the message and SDP counters and leave no claim, dialog or
  // announcement.
  Build();
  auto ports = Watch(store::kChannelPortsNew);
  Record(Invite(""));
  Record(Invite(""));
  EXPECT_EQ(Value("tavrel_sip_messages_total", {{"method", "INVITE"}}), 2);
  EXPECT_EQ(Value("tavrel_sip_sdp_messages_total"), 2);
  EXPECT_FALSE(Exported("tavrel_sip_active_calls"));
  EXPECT_TRUE(Drain(*ports).empty());
  auto d = st_.inner->GetDialog("");
  ASSERT_TRUE(d.has_value());
  EXPECT_FALSE(d->has_value());
}

// The dialog and the call-state messages take the time the caller gives with each message (the
// packet's capture time), not the recorder's clock.
TEST_F(RecorderTest, MessagesAreTimedByTheirCaptureTime) {
  Build();
  auto states = Watch(store::kChannelCallState);
  // Lies 30 s behind the recorder's clock, so a time taken from the wrong source would miss the
  // expected values by far. The clock itself never moves in this test.
  const base::TimePoint t0 = clock_.Now() - 30s;
  ASSERT_TRUE(rec_->Record(Invite("c1"), "udp", kSrc, kDst, t0).has_value());
  ASSERT_TRUE(rec_->Record(Response("c1", 180), "udp", kDst, kSrc, t0 + 2s).has_value());
  ASSERT_TRUE(rec_->Record(Response("c1", 200), "udp", kDst, kSrc, t0 + 2500ms).has_value());
  auto d = st_.inner->GetDialog("c1");
  ASSERT_TRUE(d.has_value() && d->has_value());
  EXPECT_EQ((*d)->invite_at, t0);
  EXPECT_EQ((*d)->answer_at, t0 + 2500ms);
  std::vector<int64_t> at;
  for (const auto& j : Drain(*states)) at.push_back(store::CallStateMsgFromJSON(j)->at);
  EXPECT_THAT(at, ElementsAre(base::ToUnixNanos(t0), base::ToUnixNanos(t0 + 2s),
                              base::ToUnixNanos(t0 + 2500ms)));
}

// Media reaches the families under the labels of the call's INVITE, whichever message
// announced it, on the owner and on a node that lost the claim alike.
TEST_F(RecorderTest, MediaTakesTheLabelsOfTheCallsInvite) {
  const std::map<std::string, std::string> swapped{{"src_ip", "10.0.0.2"}, {"dst_ip", "10.0.0.1"}};
  for (const bool owner : {true, false}) {
    SCOPED_TRACE(owner ? "owner" : "claim lost");
    Build({WithInlineDelivery()});
    const std::string id = owner ? "labels-own" : "labels-other";
    if (!owner) {
      // Another node takes the call first, straight through the inner store, so the recorder's own
      // claim is refused in this round.
      ASSERT_TRUE(*st_.inner->ClaimDialog(id, "node-b", 1h));
    }
    auto ports = Watch(store::kChannelPortsNew);
    Record(Invite(id));
    // The answer travels back: its packet's addresses are the INVITE's swapped.
    ASSERT_TRUE(rec_->Record(Response(id, 200, "INVITE", kAnswer), "udp", kDst, kSrc, clock_.Now())
                    .has_value());
    for (const auto& j : Drain(*ports)) {
      auto pm = store::PortsNewMsgFromJSON(j);
      EXPECT_EQ(pm->src_ip, "10.0.0.1");
      EXPECT_EQ(pm->dst_ip, "10.0.0.2");
      EXPECT_EQ(pm->from_domain, "example.com");
    }
    SendRTP(IP("10.0.0.2"), 50000, 30);
    EXPECT_EQ(Value("tavrel_rtp_packets_total", kCallLabels), 30);
    // Would be 30 if the labels came from the packet of the answer, which announced the address.
    EXPECT_EQ(Value("tavrel_rtp_packets_total", swapped), 0);
  }
}

// A call nobody answers is evicted after the early cut-off; an answered one only after the
// regular one.
TEST_F(RecorderTest, UnansweredCallsAreEvictedEarly) {
  Build();
  Record(Invite("scanner"));
  Record(Response("scanner", 407));
  Record(Invite("talking"));
  Record(Response("talking", 200));
  clock_.Advance(4min);
  // The first cut-off is the regular one, the second the early one for unanswered calls. Both
  // calls have been idle for 4 minutes: "scanner" was never answered and is past 3 minutes,
  // "talking" is far from 2 hours and stays. A 407 is no answer, and does not end the call either.
  rec_->Flush(clock_.Now() - 2h, clock_.Now() - 3min);
  EXPECT_EQ(Value("tavrel_sip_active_calls"), 1);
  EXPECT_FALSE(Exported("tavrel_sip_calls_total"));
  // The early cut-off never keeps a call longer than the regular one.
  Record(Invite("ringing"));
  clock_.Advance(2min);
  // Here the regular cut-off, 1 minute, is the stricter one. "ringing" has been idle for 2
  // minutes, less than the early cut-off allows, and still goes, as does "talking".
  rec_->Flush(clock_.Now() - 1min, clock_.Now() - 3min);
  EXPECT_EQ(Value("tavrel_sip_active_calls"), 0);
}

// Counters that only grow from zero exist, at 0, for every label set that has counted a call.
TEST_F(RecorderTest, RareFaultCountersStartAtZeroWithTheFirstCall) {
  Build({WithInlineDelivery()});
  Record(Invite("c1"));
  Record(Response("c1", 200, "INVITE", kAnswer));
  SendRTP(IP("10.0.0.2"), 50000, 30);
  Record(Request("BYE", "c1"));
  Record(Response("c1", 200, "BYE"));
  for (const auto& family :
       {"tavrel_rtp_no_media_calls_total", "tavrel_rtp_one_way_audio_calls_total"}) {
    // Series has to be checked beside Value, because a series that is absent also reads as 0. A
    // query for a counter's increase sees no step when the series first appears at 1, so the 0
    // must be exported beforehand.
    EXPECT_EQ(Series(family, kCallLabels), 1) << family;
    EXPECT_EQ(Value(family, kCallLabels), 0) << family;
  }
  EXPECT_EQ(Series("tavrel_rtp_mute_calls_total", With(kCallLabels, {{"phase", "answered"}})), 1);
  EXPECT_EQ(Series("tavrel_rtp_mute_calls_total", With(kCallLabels, {{"phase", "pre_answer"}})), 1);
  // The media was silence from the answer on: mute after the answer, not before it.
  EXPECT_EQ(Value("tavrel_rtp_mute_calls_total", {{"phase", "answered"}}), 1);
  EXPECT_EQ(Value("tavrel_rtp_mute_calls_total", {{"phase", "pre_answer"}}), 0);
}

// Past the bound a new call leaves nothing behind: no claim, no dialog, no media mapping; its
// later messages are only counted. Calls of the table go on, and an ended one frees its place.
TEST_F(RecorderTest, FullCallTableDropsNewCallsUntilOneEnds) {
  std::vector<std::string> warnings;
  base::log::UseJSON();
  // The sink applies to the whole process and keeps a reference to the local warnings, so it has
  // to be taken out before the test returns. Just the lines about the full table are kept.
  base::log::SetSink([&](std::string_view line) {
    if (line.find("call table full") != std::string_view::npos) warnings.emplace_back(line);
  });
  Build({WithMaxCalls(2)});
  EXPECT_EQ(Value("tavrel_sip_calls_dropped_total"), 0);
  Record(Invite("a"));
  Record(Invite("b"));
  auto third = Invite("c");
  third.body[third.body.find("40000") + 2] = '1';  // media on 40100
  Record(third);
  Record(Invite("c"));  // a retransmission is refused again
  Record(Response("c", 486));
  EXPECT_EQ(Value("tavrel_sip_active_calls"), 2);
  // Refused INVITEs are counted, not calls: c was sent twice and gives 2.
  EXPECT_EQ(Value("tavrel_sip_calls_dropped_total"), 2);
  EXPECT_EQ(Value("tavrel_sip_messages_total", {{"method", "INVITE"}}), 4);
  EXPECT_EQ(Value("tavrel_sip_sdp_messages_total"), 4);
  EXPECT_FALSE(Exported("tavrel_sip_calls_total"));
  auto d = st_.inner->GetDialog("c");
  ASSERT_TRUE(d.has_value());
  EXPECT_FALSE(d->has_value());
  auto media = st_.inner->GetCallIDForMedia("10.0.0.1:40100");
  ASSERT_TRUE(media.has_value());
  EXPECT_FALSE(media->has_value());
  // A claim by another node succeeds just when the recorder holds none, so this shows that the
  // bound is checked before the claim is made.
  EXPECT_TRUE(*st_.inner->ClaimDialog("c", "node-b", 1h)) << "no claim was made for c";

  // Calls in the table still advance; one that ends makes room.
  Record(Response("a", 180));
  Record(Response("a", 486));
  EXPECT_EQ(Value("tavrel_sip_calls_total", {{"outcome", "failed"}}), 1);
  Record(Invite("d"));
  EXPECT_EQ(Value("tavrel_sip_active_calls"), 2);
  EXPECT_EQ(Value("tavrel_sip_calls_dropped_total"), 2);
  Record(Invite("e"));
  EXPECT_EQ(Value("tavrel_sip_calls_dropped_total"), 3);

  // One warning a minute, by the messages' time.
  EXPECT_EQ(warnings.size(), 1u);
  // The earlier refusals carried one and the same time and gave a single warning. 61 s later the
  // next refusal may warn again; it is the fourth, after c twice and e, hence the dropped_total of
  // 4.
  clock_.Advance(61s);
  Record(Invite("f"));
  // Takes the sink out ahead of the ASSERT below, which could leave the test while the sink still
  // refers to the local warnings.
  base::log::SetSink({});
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_THAT(warnings[1], ::testing::HasSubstr("\"max_calls\":2"));
  EXPECT_THAT(warnings[1], ::testing::HasSubstr("\"dropped_total\":4"));
}

TEST_F(RecorderTest, ZeroMaxCallsMeansNoBound) {
  // Zero switches the bound off; taken literally, it would refuse the first call. The dropped
  // counter still exists, at 0.
  Build({WithMaxCalls(0)});
  for (int i = 0; i < 50; ++i) Record(Invite(std::to_string(i) + "@unbounded", ""));
  EXPECT_EQ(Value("tavrel_sip_active_calls"), 50);
  EXPECT_EQ(Value("tavrel_sip_calls_dropped_total"), 0);
}

TEST_F(RecorderTest, RetransmittedInviteIsClaimedOnceAndAdvancesTheDialog) {
  Build();
  Record(Invite("c1"));
  clock_.Advance(500ms);
  Record(Invite("c1"));
  EXPECT_EQ(Value("tavrel_sip_active_calls"), 1);
  EXPECT_EQ(Value("tavrel_sip_messages_total", {{"method", "INVITE"}}), 2);
  auto d = st_.inner->GetDialog("c1");
  ASSERT_TRUE(d.has_value() && d->has_value());
  // The retransmission renews the time of last activity, but the INVITE time stays that of the
  // first one, so delays are measured from when the caller really started.
  EXPECT_EQ((*d)->updated_at, clock_.Now());
  EXPECT_EQ((*d)->invite_at, clock_.Now() - 500ms);
}

TEST_F(RecorderTest, LowerCaseInviteIsNeverClaimed) {
  Build();
  auto m = Invite("c1");
  // SIP method names are case-sensitive, so this is a different, unknown method and is counted
  // under its own label. The CSeq method still says INVITE, which shows that the request's method
  // decides whether a call is opened.
  m.method = "invite";
  Record(m);
  Record(Response("c1", 200));
  EXPECT_EQ(Value("tavrel_sip_messages_total", {{"method", "invite"}}), 1);
  EXPECT_FALSE(Exported("tavrel_sip_active_calls"));
  EXPECT_FALSE(Exported("tavrel_sip_calls_total"));
  auto d = st_.inner->GetDialog("c1");
  ASSERT_TRUE(d.has_value());
  EXPECT_FALSE(d->has_value());
}

TEST_F(RecorderTest, RefusedClaimCountsMessagesButNeverTheCall) {
  Build();
  // Another node holds the call before the first message arrives. The recorder accepts the
  // messages without an error but does not own the call.
  ASSERT_TRUE(*st_.inner->ClaimDialog("c1", "node-b", 1h));
  auto ports = Watch(store::kChannelPortsNew);
  Record(Invite("c1"));
  Record(Response("c1", 200, "INVITE", kAnswer));
  Record(Request("BYE", "c1"));
  Record(Response("c1", 200, "BYE"));
  EXPECT_EQ(Value("tavrel_sip_messages_total"), 2);
  EXPECT_EQ(Value("tavrel_sip_responses_total"), 2);
  EXPECT_EQ(Value("tavrel_sip_sdp_messages_total"), 2);
  // Both SDP bodies are announced although the call belongs to another node, so packets that pass
  // through this one can still be matched to it.
  EXPECT_EQ(Drain(*ports).size(), 2u);
  // The owner counts the call. Counting it here as well would double it in a sum over the nodes.
  EXPECT_FALSE(Exported("tavrel_sip_active_calls"));
  EXPECT_FALSE(Exported("tavrel_sip_calls_total"));
}

TEST_F(RecorderTest, LateResponsesAfterTheEndCountOnlyAsResponses) {
  Build();
  auto ended = Watch(store::kChannelCallEnded);
  Record(Invite("c1"));
  Record(Response("c1", 200));
  Record(Request("BYE", "c1"));
  Record(Response("c1", 200, "BYE"));
  Record(Response("c1", 200, "BYE"));  // retransmission
  Record(Response("c1", 200));         // a stray 200 to INVITE after the end
  // Both 200s to the BYE count as responses, while the first alone ends the call. The checks below
  // show that neither the repeat nor the stray 200 to INVITE ends, reopens or publishes it again.
  EXPECT_EQ(Value("tavrel_sip_responses_total", {{"cseq_method", "BYE"}}), 2);
  EXPECT_EQ(Value("tavrel_sip_calls_total"), 1);
  EXPECT_EQ(Value("tavrel_sip_active_calls"), 0);
  EXPECT_EQ(Value("tavrel_rtp_no_media_calls_total"), 1);
  EXPECT_EQ(Drain(*ended).size(), 1u);
}

// ---- SDP -----------------------------------------------------------------------------------

TEST_F(RecorderTest, SDPEdgeCases) {
  Build();
  auto ports = Watch(store::kChannelPortsNew);

  // The audio stream has port 0 and so gives no codec, direction or address. The body still counts
  // as an SDP message, labelled "unknown", but leaves nothing to announce.
  const std::string video_only =
      "v=0\r\no=- 1 1 IN IP4 10.0.0.1\r\ns=-\r\nc=IN IP4 10.0.0.1\r\nt=0 0\r\n"
      "m=video 5000 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\nm=audio 0 RTP/AVP 0\r\n";
  Record(Invite("video", video_only));
  EXPECT_EQ(
      Value("tavrel_sip_sdp_messages_total", {{"codec", "unknown"}, {"direction", "unknown"}}), 1);
  EXPECT_TRUE(Drain(*ports).empty());

  // Of these four just "upper" counts, which takes the total from 1 to 2: content types are
  // compared without regard to case. The others have no body, a type that is not SDP, and a body
  // that does not parse; none of them is an error for Record.
  auto empty = Invite("empty", "");
  empty.content_type = "application/sdp";
  Record(empty);
  Record(Invite("plain", kOffer, "text/plain"));
  Record(Invite("broken", "v=0\r\nthis is not sdp\r\n"));
  Record(Invite("upper", kOffer, "Application/SDP"));
  EXPECT_EQ(Value("tavrel_sip_sdp_messages_total"), 2);
  EXPECT_EQ(Drain(*ports).size(), 1u);

  auto ttl = Watch(store::kChannelPortsNew);
  // Puts a new recorder on the same metrics and store, with a TTL that is not a whole number of
  // seconds. 90.7 s is announced as 90, so the announced time never exceeds the dialog's own.
  rec_ = NewRecorder(*m_, st_, "node-a", {WithClock(clock_), WithDialogTTL(90700ms)});
  Record(Invite("ttl"));
  const auto msgs = Drain(*ttl);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(store::PortsNewMsgFromJSON(msgs[0])->ttl_seconds, 90);
}

TEST_F(RecorderTest, NoProxyFlagSuppressesNoMediaEvenFromABodyOfAnotherType) {
  Build();
  const std::string no_proxy_offer = std::string(kOffer) + "a=nortpproxy:yes\r\n";
  // The body's type keeps it from being counted as SDP, but the flag in its text is still seen and
  // applies to the call.
  Record(Invite("np", no_proxy_offer, "text/plain"));
  EXPECT_EQ(Value("tavrel_sip_sdp_messages_total"), 0);
  Record(Response("np", 200));
  Record(Request("BYE", "np"));
  Record(Response("np", 200, "BYE"));

  Record(Invite("later"));
  Record(Response("later", 200, "INVITE", no_proxy_offer));  // flag seen on an owned call
  Record(Request("BYE", "later"));
  Record(Response("later", 200, "BYE"));

  Record(Invite("typed", no_proxy_offer));  // flag in the offer that makes the call
  Record(Response("typed", 200));
  Record(Request("BYE", "typed"));
  Record(Response("typed", 200, "BYE"));

  // Three answered calls without a packet would normally make three no-media calls; the flag
  // suppresses each, whether it came in the offer or in the answer.
  EXPECT_EQ(Value("tavrel_sip_calls_total", {{"outcome", "answered"}}), 3);
  EXPECT_EQ(Value("tavrel_rtp_no_media_calls_total"), 0);
}

// ---- Eviction ------------------------------------------------------------------------------

TEST_F(RecorderTest, FlushEvictsIdleCallsWithoutOutcome) {
  Build();
  auto ended = Watch(store::kChannelCallEnded);
  Record(Invite("answered"));
  Record(Response("answered", 200, "INVITE", kAnswer));
  Record(Invite("calling"));
  // The last activity of the first two calls, all at the same clock reading. A cut-off equal to it
  // evicts nothing and one a nanosecond later takes both, while "fresh" is an hour newer. Both
  // cut-offs are equal, so being answered makes no difference here.
  const auto idle_since = clock_.Now();
  clock_.Advance(1h);
  Record(Invite("fresh"));

  rec_->Flush(idle_since, idle_since);  // strictly before: nothing goes
  EXPECT_EQ(Value("tavrel_sip_active_calls"), 3);
  rec_->Flush(idle_since + 1ns, idle_since + 1ns);

  EXPECT_EQ(Value("tavrel_sip_active_calls"), 1);
  // How an evicted call ended is unknown, so it leaves the gauge without adding to an outcome.
  EXPECT_FALSE(Exported("tavrel_sip_calls_total"));
  EXPECT_EQ(Value("tavrel_rtp_no_media_calls_total"), 1);  // the answered one only
  std::vector<std::string> ids;
  for (const auto& j : Drain(*ended)) ids.push_back(store::CallEndedMsgFromJSON(j)->call_id);
  EXPECT_THAT(ids, ::testing::UnorderedElementsAre("answered", "calling"));

  // An evicted call no longer advances: its BYE only counts.
  Record(Request("BYE", "answered"));
  Record(Response("answered", 200, "BYE"));
  EXPECT_FALSE(Exported("tavrel_sip_calls_total"));
  EXPECT_EQ(Value("tavrel_sip_active_calls"), 1);
}

// ---- Call records --------------------------------------------------------------------------

// Keeps what the recorder hands over.
class RecordList final : public callrecords::Sink {
 public:
  // Called from within Record or Flush in the tests that use it, so the records can be read as
  // soon as those return. They stand in the order in which the calls ended.
  void Write(callrecords::CallRecord r) override { records.push_back(std::move(r)); }
  std::vector<callrecords::CallRecord> records;
};

TEST_F(RecorderTest, EveryEndedCallLeavesOneRecordWithItsFigures) {
  RecordList list;
  Build({WithInlineDelivery(), WithCallRecords(list)});
  const int64_t t0 = base::ToUnixNanos(clock_.Now());
  Record(Invite("c1"));
  clock_.Advance(1500ms);
  Record(Response("c1", 180));
  clock_.Advance(2250ms);
  Record(Response("c1", 200, "INVITE", kAnswer));
  SendRTP(IP("10.0.0.2"), 50000, 10);      // sequence numbers 1-10
  SendRTP(IP("10.0.0.2"), 50000, 20, 16);  // 16-35: 5 of 35 lost
  clock_.Advance(60s);
  Record(Request("BYE", "c1"));
  Record(Response("c1", 200, "BYE"));

  Record(Invite("busy"));
  clock_.Advance(2s);
  Record(Response("busy", 486));

  ASSERT_EQ(list.records.size(), 2u);
  const callrecords::CallRecord& r = list.records[0];
  EXPECT_EQ(r.call_id, "c1");
  EXPECT_EQ(r.start_ns, t0);
  EXPECT_EQ(r.src_ip, "10.0.0.1");
  EXPECT_EQ(r.dst_ip, "10.0.0.2");
  EXPECT_EQ(r.from_domain, "example.com");
  EXPECT_EQ(r.to_domain, "192.0.2.7");
  EXPECT_EQ(r.outcome, "answered");
  EXPECT_EQ(r.state, "terminated");
  EXPECT_EQ(r.final_status, 200);
  // Counted from the INVITE: the 180 came after 1.5 s and the 200 another 2.25 s later, 3.75 s in
  // all.
  EXPECT_EQ(r.post_dial_delay_ns, 1'500'000'000);
  EXPECT_EQ(r.setup_time_ns, 3'750'000'000);
  // 30 packets 20 ms apart, then 60 s to the BYE.
  EXPECT_EQ(r.duration_ns, 60'600'000'000);
  EXPECT_FALSE(r.no_media);
  EXPECT_EQ(r.node_id, "node-a");
  ASSERT_TRUE(r.media.has_value());
  ASSERT_EQ(r.media->directions.size(), 1u);
  const callrecords::DirectionMedia& d = r.media->directions[0];
  EXPECT_EQ(d.direction, "to_callee");
  EXPECT_EQ(d.codec, "PCMA");
  EXPECT_EQ(d.packets, 30u);
  EXPECT_EQ(d.lost, 5);
  // Loss is taken against the packets expected from the first sequence number to the last: 1 to 35
  // are 35, of which 30 arrived.
  EXPECT_DOUBLE_EQ(d.loss_ratio, 5.0 / 35);
  // A single MOS was observed, so the histogram's sum is that value, and the record and the metric
  // must agree on it.
  EXPECT_DOUBLE_EQ(Value("tavrel_rtp_mos", {}, true), d.mos);

  const callrecords::CallRecord& busy = list.records[1];
  EXPECT_EQ(busy.call_id, "busy");
  EXPECT_EQ(busy.outcome, "failed");
  EXPECT_EQ(busy.final_status, 486);
  // Refused without ringing or an answer, so these figures are absent and not 0, which would read
  // as an instant answer.
  EXPECT_FALSE(busy.post_dial_delay_ns || busy.setup_time_ns || busy.duration_ns);
  EXPECT_FALSE(busy.media.has_value());
  EXPECT_FALSE(busy.no_media) << "media is expected of answered calls only";
}

// Runs look whenever the recorder reads its clock or hands over a call record: the moments
// inside a call's end that a test can watch from outside, as a concurrent scrape would.
class Peek final : public base::Clock, public callrecords::Sink {
 public:
  Peek(const base::Clock& inner, std::function<void()> look)
      : inner_(inner), look_(std::move(look)) {}
  // Looks first and returns the time afterwards, so the metrics are read as they stand when the
  // recorder asks for the time.
  base::TimePoint Now() const override {
    look_();
    return inner_.Now();
  }
  void Write(callrecords::CallRecord) override { look_(); }

 private:
  const base::Clock& inner_;
  std::function<void()> look_;
};

// A scrape that counts a call as ended also shows its timings and media quality: the outcome is
// counted last. Counted first, a scrape in between showed an ended call without its duration or
// MOS, and whoever waited for the count read figures that were still missing.
TEST_F(RecorderTest, ScrapeDuringACallsEndNeverCountsItWithoutItsFigures) {
  // Limits the looks to the last message; earlier clock reads happen while no call is ending and
  // would say nothing.
  bool ending = false;
  int looks = 0;
  Peek peek(clock_, [&] {
    if (!ending) return;
    ++looks;
    const double ended = Value("tavrel_sip_calls_total");
    // With a single call ended is 0 or 1. While it is 0 these checks hold by themselves; once it
    // is 1, each histogram must already hold the call's observation.
    EXPECT_LE(ended, Value("tavrel_sip_setup_time_seconds")) << "look " << looks;
    EXPECT_LE(ended, Value("tavrel_sip_call_duration_seconds")) << "look " << looks;
    EXPECT_LE(ended, Value("tavrel_rtp_jitter_seconds")) << "look " << looks;
    EXPECT_LE(ended, Value("tavrel_rtp_mos")) << "look " << looks;
  });
  // This clock comes after the fixture's own in the option list and takes its place. The one
  // object is both clock and record sink, so it looks at both kinds of moment.
  Build({WithInlineDelivery(), WithClock(peek), WithCallRecords(peek)});
  Record(Invite("c1"));
  Record(Response("c1", 180));
  Record(Response("c1", 200, "INVITE", kAnswer));
  SendRTP(IP("10.0.0.2"), 50000, 20);
  Record(Request("BYE", "c1"));
  ending = true;
  Record(Response("c1", 200, "BYE"));
  ending = false;
  // Keeps the test from passing for nothing: if the recorder stopped reading its clock here, the
  // checks in the hook would never run.
  EXPECT_GE(looks, 2) << "the call's end was not watched";
  EXPECT_EQ(Value("tavrel_sip_calls_total", {{"outcome", "answered"}}), 1);
  EXPECT_EQ(Value("tavrel_rtp_mos"), 1);
}

TEST_F(RecorderTest, EvictedCallsLeaveARecordWithoutOutcome) {
  RecordList list;
  Build({WithCallRecords(list)});
  const int64_t t0 = base::ToUnixNanos(clock_.Now());
  Record(Invite("answered"));
  clock_.Advance(800ms);
  Record(Response("answered", 183));
  clock_.Advance(1200ms);
  Record(Response("answered", 200, "INVITE", kAnswer));
  const auto idle_since = clock_.Now();
  clock_.Advance(1h);
  rec_->Flush(idle_since + 1ns, idle_since + 1ns);

  ASSERT_EQ(list.records.size(), 1u);
  const callrecords::CallRecord& r = list.records[0];
  EXPECT_EQ(r.call_id, "answered");
  EXPECT_EQ(r.start_ns, t0);
  // The record says "evicted" where the metrics count no outcome. The state beside it tells how
  // far the call had come, and the final status stays 0 since no end was seen.
  EXPECT_EQ(r.outcome, "evicted");
  EXPECT_EQ(r.state, "answered");
  EXPECT_EQ(r.final_status, 0);
  // Reached before it went idle; it never ended, so it has no duration.
  EXPECT_EQ(r.post_dial_delay_ns, 800'000'000);
  // 800 ms to the 183, which counts as the first sign of ringing, and 1200 ms more to the 200.
  EXPECT_EQ(r.setup_time_ns, 2'000'000'000);
  EXPECT_FALSE(r.duration_ns.has_value());
  EXPECT_TRUE(r.no_media) << "answered, and no packet on this node";
  EXPECT_EQ(Value("tavrel_rtp_no_media_calls_total"), 1);
}

TEST_F(RecorderTest, WithRTPOffRecordsCarryNoMedia) {
  RecordList list;
  Build({WithCallRecords(list)}, true, false);
  Record(Invite("c1"));
  Record(Response("c1", 200, "INVITE", kAnswer));
  Record(Request("BYE", "c1"));
  Record(Response("c1", 200, "BYE"));
  ASSERT_EQ(list.records.size(), 1u);
  EXPECT_EQ(list.records[0].outcome, "answered");
  EXPECT_FALSE(list.records[0].media.has_value());
  // The call was answered and had no packet, yet with RTP off that says nothing about its media,
  // so the flag stays false.
  EXPECT_FALSE(list.records[0].no_media);
}

TEST_F(RecorderTest, FlushByIdlenessWhenTheStoreCannotEvict) {
  Build();
  // Both store operations an eviction uses fail. The recorder has to go by the idleness it keeps
  // itself, and do without the addresses, or its table would keep growing while the store is down.
  st_.fail_evict = true;
  st_.fail_addrs = true;
  Record(Invite("c1"));
  Record(Response("c1", 180));
  clock_.Advance(10min);
  rec_->Flush(clock_.Now(), clock_.Now());
  EXPECT_EQ(Value("tavrel_sip_active_calls"), 0);
  EXPECT_EQ(Value("tavrel_rtp_no_media_calls_total"), 0);  // it only rang
  // The dialog is still stored, so the call is not claimed again and stays unowned.
  Record(Response("c1", 200));
  EXPECT_EQ(Value("tavrel_sip_active_calls"), 0);
}

// ---- Switches and store failures -----------------------------------------------------------

TEST_F(RecorderTest, SIPCollectorOffTouchesNothing) {
  Build({}, false, true);
  // Read after Build, so store calls made during construction would not disturb the comparison.
  // The equality covers reads and claims as well as writes.
  const int before = st_.calls;
  Record(Invite("c1"));
  Record(Response("c1", 200, "INVITE", kAnswer));
  EXPECT_EQ(st_.calls, before);
  EXPECT_FALSE(Exported("tavrel_sip_messages_total"));
}

TEST_F(RecorderTest, StoreErrorsAreReturnedAfterCounting) {
  Build();
  st_.fail_get = true;
  auto s = rec_->Record(Invite("c1"), "udp", kSrc, kDst, clock_.Now());
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(), "get: connection refused");
  // The counters are raised before the store is asked, so a message is still counted when its
  // dialog cannot be read.
  EXPECT_EQ(Value("tavrel_sip_messages_total"), 1);
  EXPECT_EQ(Value("tavrel_sip_sdp_messages_total"), 1);
  st_.fail_get = false;

  st_.fail_claim = true;
  // The earlier attempt failed at the read and left nothing stored, so the same INVITE now gets as
  // far as the claim. A claim that fails must not count the call as owned.
  EXPECT_FALSE(rec_->Record(Invite("c1"), "udp", kSrc, kDst, clock_.Now()).has_value());
  EXPECT_FALSE(Exported("tavrel_sip_active_calls"));
  st_.fail_claim = false;

  // A media mapping that fails leaves the address out of the announcement.
  auto ports = Watch(store::kChannelPortsNew);
  st_.fail_media = true;
  // The helper asserts success: a failed media mapping is no reason for Record to report an error,
  // and the call goes on.
  Record(Invite("c2"));
  EXPECT_TRUE(Drain(*ports).empty());
  st_.fail_media = false;

  // A failed SetDialog leaves the call owned with its state unchanged; the next message is
  // applied to the dialog as last stored.
  Record(Response("c2", 180));
  st_.fail_set = true;
  EXPECT_FALSE(rec_->Record(Response("c2", 486), "udp", kSrc, kDst, clock_.Now()).has_value());
  EXPECT_EQ(Value("tavrel_sip_active_calls"), 1);
  EXPECT_FALSE(Exported("tavrel_sip_calls_total"));
  st_.fail_set = false;
  // The stored dialog is still the ringing one, so this 486 is applied as if it were the first and
  // ends the call once.
  Record(Response("c2", 486));
  EXPECT_EQ(Value("tavrel_sip_calls_total", {{"outcome", "failed"}}), 1);
  EXPECT_EQ(Value("tavrel_sip_active_calls"), 0);
}

// Claims are idempotent, so the recorder itself must not count a call it already owns again: an
// INVITE whose dialog could not be stored is owned, and its retransmission finds no dialog.
TEST_F(RecorderTest, AnOwnedCallIsCountedOnceWhateverTheClaimSays) {
  Build();
  st_.fail_set = true;
  EXPECT_FALSE(rec_->Record(Invite("c1"), "udp", kSrc, kDst, clock_.Now()).has_value());
  st_.fail_set = false;
  Record(Invite("c1"));
  EXPECT_EQ(Value("tavrel_sip_active_calls"), 1);
  // One ending brings the gauge back to 0; had the retransmission been counted as a second call,
  // it would stop at 1.
  Record(Response("c1", 486));
  EXPECT_EQ(Value("tavrel_sip_active_calls"), 0);
  EXPECT_EQ(Value("tavrel_sip_calls_total", {{"outcome", "failed"}}), 1);
}

// Flush does its store reads after letting go of the recorder's lock: with the store stalled in
// the middle of an eviction, another call is still recorded.
TEST_F(RecorderTest, ASlowStoreDuringFlushDoesNotHoldUpRecord) {
  Build();
  st_.fail_evict = true;  // the eviction by idleness is the path that reads the store
  Record(Invite("idle"));
  clock_.Advance(1h);
  std::atomic<bool> in_store{false}, release{false};
  // Set before the flushing thread starts and cleared after both threads are joined, since the
  // hook itself is not protected against concurrent access.
  st_.on_addrs = [&] {
    in_store = true;
    while (!release) std::this_thread::yield();
  };
  std::thread flusher([&] { rec_->Flush(clock_.Now() - 30min, clock_.Now() - 30min); });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return in_store.load(); }));
  std::atomic<bool> recorded{false};
  std::thread other([&] {
    Record(Invite("busy"));
    recorded = true;
  });
  // Waits while the store is still held and sets release afterwards, so the message cannot have
  // been recorded just because the stall was over.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return recorded.load(); }));
  release = true;
  flusher.join();
  other.join();
  st_.on_addrs = nullptr;
  EXPECT_EQ(Value("tavrel_sip_active_calls"), 1);  // "idle" evicted, "busy" counted
}

// ---- Store worker --------------------------------------------------------------------------

// With a store worker, Record returns while the store is stalled; every message waits with its
// call and is applied in order when the store answers, giving the figures of a store that
// answers at once.
TEST_F(RecorderTest, WithAStoreWorkerRecordNeverWaitsAndEachCallKeepsItsOrder) {
  Build({WithStoreWorker(1024)});
  auto states = Watch(store::kChannelCallState);
  Gate gate;
  // Installed before the first message, because the worker reads the hook on its own thread as
  // soon as it has a batch.
  st_.on_execute = [&] { gate.Pass(); };

  Record(Invite("c1"));
  // From here on the worker is held with c1's first read, so the messages that follow have to
  // queue. Without this wait, some could be applied before the gate closes.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return gate.entered.load(); }));
  clock_.Advance(1500ms);
  Record(Response("c1", 180));
  Record(Invite("c2", ""));
  clock_.Advance(2250ms);
  Record(Response("c1", 200, "INVITE", kAnswer));
  Record(Response("c2", 486));
  clock_.Advance(61s);
  Record(Request("BYE", "c1"));
  clock_.Advance(100ms);
  Record(Response("c1", 200, "BYE"));
  // Everything was recorded while the store held its first read.
  EXPECT_FALSE(gate.open.load());
  // The two INVITEs and the BYE. Messages are counted on the recording thread, while calls appear
  // once the store has answered, so the gauge has no series yet.
  EXPECT_EQ(Value("tavrel_sip_messages_total"), 3);
  EXPECT_FALSE(Exported("tavrel_sip_active_calls"));

  gate.open = true;
  rec_->DrainStore();
  EXPECT_EQ(Value("tavrel_sip_active_calls"), 0);
  EXPECT_EQ(Value("tavrel_sip_calls_total", With(kCallLabels, {{"outcome", "answered"}})), 1);
  EXPECT_EQ(Value("tavrel_sip_calls_total", {{"outcome", "failed"}}), 1);
  // The same figures as in the test without a worker, although the clock had run on by more than a
  // minute before the first message was applied: times come from the messages and not from the
  // moment of applying them.
  EXPECT_DOUBLE_EQ(Value("tavrel_sip_post_dial_delay_seconds", kCallLabels, true), 1.5);
  EXPECT_DOUBLE_EQ(Value("tavrel_sip_setup_time_seconds", kCallLabels, true), 3.75);
  EXPECT_DOUBLE_EQ(Value("tavrel_sip_call_duration_seconds", kCallLabels, true), 61.1);
  EXPECT_EQ(Value("tavrel_sip_sdp_messages_total"), 2);
  EXPECT_EQ(Value("tavrel_store_errors_total"), 0);

  std::vector<std::string> c1;
  for (const auto& j : Drain(*states)) {
    auto msg = store::CallStateMsgFromJSON(j);
    ASSERT_TRUE(msg.has_value());
    // Order is kept within a call. Messages of c2 may stand between those of c1, so they are
    // filtered out.
    if (msg->call_id == "c1") c1.push_back(msg->state);
  }
  EXPECT_THAT(c1, ElementsAre("calling", "ringing", "answered", "terminating", "terminated"));
  // The owner keeps its own copy of the dialog: one read per call, none per message.
  auto stored = st_.inner->GetDialog("c1");
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  EXPECT_EQ((*stored)->state, dialog::kStateTerminated);
}

// A full worker queue refuses the new calls beyond it, counted as store errors of the operation
// refused, without blocking the recording thread; the calls already under way still go on, and
// once the store answers, new calls count again.
TEST_F(RecorderTest, AFullStoreQueueDropsNewCallsCountedAndRecovers) {
  Build({WithStoreWorker(64)});  // room for 32 new messages
  Gate gate;
  st_.on_execute = [&] { gate.Pass(); };
  Record(Invite("first", ""));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return gate.entered.load(); }));
  // The worker has already taken "first" and is held with it. Of these 34, 32 fill the room and 2
  // are refused at once; Record still succeeds for them, and the loss shows in the error counter.
  for (int i = 0; i < 34; ++i) Record(Invite(std::to_string(i), ""));
  EXPECT_EQ(Value("tavrel_store_errors_total", {{"op", "get_dialog"}}), 2);

  gate.open = true;
  rec_->DrainStore();
  // "first" and the 32 that were queued.
  EXPECT_EQ(Value("tavrel_sip_active_calls"), 33);
  Record(Invite("after", ""));
  rec_->DrainStore();
  EXPECT_EQ(Value("tavrel_sip_active_calls"), 34);
  EXPECT_EQ(Value("tavrel_store_errors_total"), 2);
}

// Failures reported by the store are counted by operation, and the call goes on where it can:
// a failed read drops the message, a failed write does not stop the owner's own dialog.
TEST_F(RecorderTest, WithAStoreWorkerFailuresAreCountedByOperation) {
  Build({WithStoreWorker(64)});
  st_.fail_get = true;
  Record(Invite("c1", ""));
  // Drained before the flag is changed: the worker reads the flags when it runs the operation, so
  // without this wait the message might meet the wrong setting.
  rec_->DrainStore();
  EXPECT_EQ(Value("tavrel_store_errors_total", {{"op", "get_dialog"}}), 1);
  EXPECT_FALSE(Exported("tavrel_sip_active_calls"));
  st_.fail_get = false;

  st_.fail_claim = true;
  Record(Invite("c2", ""));
  rec_->DrainStore();
  EXPECT_EQ(Value("tavrel_store_errors_total", {{"op", "claim_dialog"}}), 1);
  EXPECT_FALSE(Exported("tavrel_sip_active_calls"));
  st_.fail_claim = false;

  st_.fail_set = true;
  Record(Invite("c3", ""));
  Record(Response("c3", 486));
  rec_->DrainStore();
  // One failure for the INVITE and one for the 486. The worker's owner goes on from its own copy
  // of the dialog, so the call still ends; without a worker, a failed write leaves the state
  // unchanged.
  EXPECT_EQ(Value("tavrel_store_errors_total", {{"op", "set_dialog"}}), 2);
  EXPECT_EQ(Value("tavrel_sip_calls_total", {{"outcome", "failed"}}), 1);
  EXPECT_EQ(Value("tavrel_sip_active_calls"), 0);
}

// ---- Hostile traffic -----------------------------------------------------------------------

TEST_F(RecorderTest, HostileStreamChangesOnlyItsCountersAndEvictionBoundsMemory) {
  Build({WithInlineDelivery()});
  // Responses without requests, a BYE before any INVITE, broken SDP, bytes that are not UTF-8.
  Record(Response("orphan", 200, "INVITE", "garbage"));
  Record(Request("BYE", "early"));
  auto bad = Invite(std::string("bad\xff\xfe", 5), "v=0\r\nm=audio x\r\n");
  // 0xC3 starts a two-byte UTF-8 sequence that 0x28 cannot complete. Host and method both become
  // label values, so the bad bytes must be replaced before they reach the registry.
  bad.from.host = "\xc3\x28.example.com";
  bad.method = "INV\xffITE";
  Record(bad);
  for (int i = 0; i < 5000; ++i) Record(Invite("flood-" + std::to_string(i)));
  EXPECT_EQ(Value("tavrel_sip_active_calls"), 5000);
  // The 5000 INVITEs, the BYE and the message with the broken method, which opens no call because
  // it is not INVITE. The orphan is a response and is counted elsewhere.
  EXPECT_EQ(Value("tavrel_sip_messages_total"), 5002);
  auto fams = m_->Registry().Gather();
  ASSERT_TRUE(fams.has_value()) << fams.error().Text();  // labels still valid UTF-8

  clock_.Advance(3h);
  rec_->Flush(clock_.Now() - 2h, clock_.Now() - 2h);
  EXPECT_EQ(Value("tavrel_sip_active_calls"), 0);
  EXPECT_FALSE(Exported("tavrel_sip_calls_total"));
  // Everything is gone from the store too: a new INVITE of an old call is claimed afresh.
  Record(Invite("flood-7"));
  EXPECT_EQ(Value("tavrel_sip_active_calls"), 1);
}

TEST_F(RecorderTest, ConcurrentRecordAndFlushKeepTheGaugeConsistent) {
  Build();
  auto worker = [&](const std::string& prefix, const std::string& transport) {
    // Even numbers hang up and odd ones stay, so each worker leaves 150 calls ended and 150 open.
    // The prefixes keep the two workers' Call-IDs apart.
    for (int i = 0; i < 300; ++i) {
      const std::string id = prefix + std::to_string(i);
      (void)rec_->Record(Invite(id), transport, kSrc, kDst, clock_.Now());
      (void)rec_->Record(Response(id, 200), transport, kSrc, kDst, clock_.Now());
      if (i % 2 == 0) {
        (void)rec_->Record(Request("BYE", id), transport, kSrc, kDst, clock_.Now());
        (void)rec_->Record(Response(id, 200, "BYE"), transport, kSrc, kDst, clock_.Now());
      }
    }
  };
  std::atomic<bool> done{false};
  // The clock stands still while the threads run, so nothing is ever an hour old: these flushes
  // compete with Record for the table but evict no call, and the totals stay exact.
  std::thread flusher([&] {
    while (!done) rec_->Flush(clock_.Now() - 1h, clock_.Now() - 1h);
  });
  std::thread a(worker, "udp-", "udp");
  std::thread b(worker, "tcp-", "tcp");
  a.join();
  b.join();
  done = true;
  flusher.join();
  // 150 ended calls from each of the two workers; the other 300 of the 600 are still active.
  EXPECT_EQ(Value("tavrel_sip_calls_total"), 300);
  EXPECT_EQ(Value("tavrel_sip_active_calls"), 300);
  // Moved once the threads are joined. Each open call now lies an hour before the cut-off, so one
  // flush must bring the gauge to exactly 0; a count lost or doubled in the race would remain.
  clock_.Advance(1h);
  rec_->Flush(clock_.Now(), clock_.Now());
  EXPECT_EQ(Value("tavrel_sip_active_calls"), 0);
}

}  // namespace
}  // namespace tavrel::calls
