/*
 * Drives the recorder through whole SIP calls and RTP streams and checks what it leaves behind:
 * gathered metric families, JSON published on store channels and the stored dialog. The fixture
 * joins one manual clock, a store that can be told to fail, a fresh metrics registry and the
 * recorder built on them. A test calls build() first, subscribes to the channels it wants to read,
 * then feeds messages and packets while moving the clock by hand, so delays and durations come out
 * as exact numbers. The label helpers are tested alone, and the last tests cover malformed input
 * and concurrent use.
 */
#include "metrics/recorder.h"

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "series_sum.h"
#include "store/memory_store.h"

namespace tavrel::metrics {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// ---- Failure-injecting store ---------------------------------------------------------------

// Forwards to an in-memory store, failing the operations a test switches off and counting
// every call.
class FaultyStore final : public store::Store {
 public:
  // The inner store gets the fixture's clock, the same one the recorder is given in build(), so
  // both see one notion of time.
  explicit FaultyStore(const base::Clock& clock) : inner(store::NewMemory(clock)) {}

  // Each switch is tested after the call is counted and before the inner store is reached, so a
  // failed operation leaves the stored data as it was. Operations without a switch are forwarded
  // unconditionally.
  std::atomic<bool> failGet{false}, failClaim{false}, failSet{false}, failMedia{false},
      failAddrs{false}, failEvict{false};
  // Atomic because Record and Flush reach the store from several threads at once in the
  // concurrency test.
  std::atomic<int> calls{0};

  base::Result<bool> ClaimDialog(std::string_view c, std::string_view n,
                                 std::chrono::nanoseconds ttl) override {
    ++calls;
    if (failClaim) return base::fail("claim: connection refused");
    return inner->ClaimDialog(c, n, ttl);
  }
  base::Status SetDialog(const dialog::Dialog& d, std::chrono::nanoseconds ttl) override {
    ++calls;
    if (failSet) return base::fail("set: connection refused");
    return inner->SetDialog(d, ttl);
  }
  base::Result<std::optional<dialog::Dialog>> GetDialog(std::string_view c) override {
    ++calls;
    if (failGet) return base::fail("get: connection refused");
    return inner->GetDialog(c);
  }
  base::Status SetMediaCallID(std::string_view a, std::string_view c,
                              std::chrono::nanoseconds ttl) override {
    ++calls;
    if (failMedia) return base::fail("media: connection refused");
    return inner->SetMediaCallID(a, c, ttl);
  }
  base::Result<std::optional<std::string>> GetCallIDForMedia(std::string_view a) override {
    ++calls;
    return inner->GetCallIDForMedia(a);
  }
  base::Result<std::vector<std::string>> GetMediaAddrsForCall(std::string_view c) override {
    ++calls;
    if (failAddrs) return base::fail("addrs: connection refused");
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
  base::Result<std::vector<store::EvictedEntry>> EvictOlderThan(base::TimePoint t) override {
    ++calls;
    if (failEvict) return base::fail("evict: connection refused");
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
  // Forwarded without touching `calls`.
  base::Status Close() override { return inner->Close(); }

  // Public so that tests can go around the switches and the counter: to subscribe, to read back a
  // dialog, or to plant another node's claim.
  std::unique_ptr<store::Store> inner;
};

// ---- Messages ------------------------------------------------------------------------------

constexpr std::string_view kOffer =
    "v=0\r\no=- 1 1 IN IP4 10.0.0.1\r\ns=-\r\nc=IN IP4 10.0.0.1\r\nt=0 0\r\n"
    "m=audio 40000 RTP/AVP 8 101\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:101 telephone-event/8000\r\n"
    "a=sendrecv\r\n";
constexpr std::string_view kAnswer =
    "v=0\r\no=- 2 2 IN IP4 10.0.0.2\r\ns=-\r\nc=IN IP4 10.0.0.2\r\nt=0 0\r\n"
    "m=audio 50000 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\n";

// An empty cseqMethod means the CSeq repeats the request method. `method` is therefore copied, not
// moved, since it is read twice. The From host carries a subdomain and the To host is an IP
// address, which gives the two domain labels different cases to handle.
sipmsg::Message request(std::string method, std::string callID, std::string cseqMethod = "") {
  sipmsg::Message m;
  m.Kind = sipmsg::KindRequest;
  m.Method = method;
  m.CallID = std::move(callID);
  m.From.Host = "pbx1.example.com";
  m.FromTag = "ft";
  m.To.Host = "192.0.2.7";
  m.CSeqNum = 1;
  m.CSeqMethod = cseqMethod.empty() ? method : cseqMethod;
  return m;
}

// An empty body also leaves the content type unset; a test that wants a type without a body has to
// set it afterwards.
sipmsg::Message invite(std::string callID, std::string_view body = kOffer,
                       std::string contentType = "application/sdp") {
  auto m = request("INVITE", std::move(callID));
  m.Body = std::string(body);
  if (!body.empty()) m.ContentType = std::move(contentType);
  return m;
}

// The CSeq method decides which request is being answered, so a 200 that ends a call must be given
// "BYE"; with the default it would answer the INVITE.
sipmsg::Message response(std::string callID, int64_t code, std::string cseqMethod = "INVITE",
                         std::string_view body = {}) {
  sipmsg::Message m;
  m.Kind = sipmsg::KindResponse;
  m.StatusCode = code;
  m.CallID = std::move(callID);
  m.From.Host = "pbx1.example.com";
  m.FromTag = "ft";
  m.To.Host = "192.0.2.7";
  m.ToTag = "tt";
  m.CSeqNum = 1;
  m.CSeqMethod = std::move(cseqMethod);
  if (!body.empty()) {
    m.Body = std::string(body);
    m.ContentType = "application/sdp";
  }
  return m;
}

// Payload type 8 is mapped to PCMA by both SDP bodies. At 8000 Hz and one byte per sample, 160
// bytes are 20 ms of audio, the step sendRTP moves the clock by.
rtp::Header rtpHeader(uint16_t seq, uint32_t ts, uint32_t ssrc = 0x1234) {
  rtp::Header h;
  h.Version = 2;
  h.PayloadType = 8;
  h.SequenceNumber = seq;
  h.Timestamp = ts;
  h.SSRC = ssrc;
  h.PayloadLen = 160;
  return h;
}

// ---- Fixture -------------------------------------------------------------------------------

constexpr std::string_view kSrc = "10.0.0.1";
// kSrc and kDst are the signalling addresses passed to Record, and they come back as the src_ip
// and dst_ip labels.
constexpr std::string_view kDst = "10.0.0.2";

// Members are destroyed in reverse order of declaration, so the recorder goes first, before the
// metrics, the store and the clock it was built on. Keep `rec` last.
class RecorderTest : public ::testing::Test {
 protected:
  // Starts from a new registry each time, so counts begin at nothing. Extra options are appended
  // after the clock and the two-hour dialog TTL.
  void build(std::vector<RecorderOption> extra = {}, bool sip = true, bool rtp = true) {
    Options o;
    o.excludeExporterMetrics = true;
    o.collectorsGiven = true;
    o.capture = false;
    o.sip = sip;
    o.rtp = rtp;
    // Has to come before NewRecorder, which is handed `*m`.
    m = New("test", "rev", o);
    std::vector<RecorderOption> opts{WithClock(clock), WithDialogTTL(2h)};
    for (auto& e : extra) opts.push_back(std::move(e));
    rec = NewRecorder(*m, st, "node-a", std::move(opts));
  }
  // A fixed start, 1.7 billion seconds after the Unix epoch, keeps timestamps identical from run
  // to run.
  void SetUp() override { clock.set(base::fromUnixNanos(1'700'000'000'000'000'000)); }

  // Subscribes a test reader to a channel of the store.
  std::shared_ptr<store::PayloadChannel> watch(std::string_view channel) {
    // Subscribes on the inner store, so the subscription neither raises `calls` nor depends on a
    // switch. Call it before the messages whose announcements are to be read.
    auto q = st.inner->Subscribe(stop.get_token(), channel);
    EXPECT_TRUE(q.has_value());
    return *q;
  }
  // Takes what is queued and stops at the first empty receive, without waiting. The tests can use
  // it right after record() because announcements are published before Record returns. It empties
  // the queue, so a second drain yields only what arrived in between.
  static std::vector<std::string> drain(store::PayloadChannel& q) {
    std::vector<std::string> out;
    while (auto p = q.tryReceive()) out.push_back(**p);
    return out;
  }

  // ASSERT leaves only this helper, so the calling test goes on after a failure. Tests that expect
  // an error call rec->Record directly instead.
  void record(const sipmsg::Message& msg, std::string_view transport = "udp") {
    auto s = rec->Record(msg, transport, kSrc, kDst);
    ASSERT_TRUE(s.has_value()) << s.error().text();
  }
  // The clock moves before each packet, and the RTP timestamp moves 160 units per sequence number:
  // sequence 3 carries 480, exactly 20 ms after 320. Arrival spacing thus matches media spacing,
  // and a run has no gaps in its sequence numbers.
  void sendRTP(uint32_t ip, uint16_t port, int n, uint16_t firstSeq = 1) {
    static const std::vector<uint8_t> payload(160, 0xD5);
    for (int i = 0; i < n; ++i) {
      const uint16_t seq = static_cast<uint16_t>(firstSeq + i);
      clock.advance(20ms);
      rec->RecordRTP(payload, rtp::MediaAddr{ip, port}, base::toUnixNanos(clock.now()),
                     rtpHeader(seq, seq * 160u));
    }
  }

  // See sumSeries.
  double value(const std::string& name, const std::map<std::string, std::string>& want = {},
               bool sum = false) {
    // Gathers afresh on each call. `want` may name only some of the labels, and the matching
    // series are added up, so an empty map gives the total over all of them. For histograms the
    // result is the number of observations, or their sum when `sum` is true. A failed gather
    // yields -1, which no test expects.
    auto fams = m->Registry().Gather();
    EXPECT_TRUE(fams.has_value()) << fams.error().text();
    return fams ? testing::sumSeries(*fams, name, want, sum) : -1;
  }
  // Asks whether the registry gathers a family of this name at all. A false result says more than
  // a value of 0: the recorder has left no series for it.
  bool exported(const std::string& name) {
    auto fams = m->Registry().Gather();
    if (!fams) return false;
    for (const auto& f : *fams) {
      if (f.name == name) return true;
    }
    return false;
  }

  // Declared before `st`, whose initializer takes a reference to it.
  base::ManualClock clock;
  FaultyStore st{clock};
  std::stop_source stop;
  std::shared_ptr<Metrics> m;
  std::unique_ptr<Recorder> rec;
};

// The labels expected for the messages built above: pbx1.example.com is reduced to example.com,
// while the IP address in To is kept whole.
const std::map<std::string, std::string> kCallLabels{{"src_ip", "10.0.0.1"},
                                                     {"dst_ip", "10.0.0.2"},
                                                     {"from_domain", "example.com"},
                                                     {"to_domain", "192.0.2.7"}};

// insert() keeps keys that are already present, so `more` can add labels but not replace those of
// `base`.
std::map<std::string, std::string> with(std::map<std::string, std::string> base,
                                        std::map<std::string, std::string> more) {
  base.insert(more.begin(), more.end());
  return base;
}

// The ":1" only completes the address:port form that fromText parses; the port is dropped. The
// result is dereferenced unchecked, so pass well-formed addresses only.
uint32_t ip(std::string_view dotted) {
  return rtp::MediaAddr::fromText(std::string(dotted) + ":1")->ip;
}

// ---- Label functions -----------------------------------------------------------------------

TEST(RecorderLabels, StatusClassBoundaries) {
  // Codes outside 100 to 699 are clamped to the nearest class: 99 becomes 1xx and 700 becomes 6xx,
  // so the label can take just six values.
  const std::vector<std::pair<int64_t, std::string_view>> cases{
      {99, "1xx"},  {100, "1xx"}, {199, "1xx"}, {200, "2xx"}, {299, "2xx"}, {300, "3xx"},
      {404, "4xx"}, {500, "5xx"}, {599, "5xx"}, {600, "6xx"}, {699, "6xx"}, {700, "6xx"}};
  for (const auto& [code, want] : cases) EXPECT_EQ(statusClass(code), want) << code;
}

// Only the three ended states have an outcome of their own. An answered call that is still up, and
// a number cast into the enum, both give "unknown".
TEST(RecorderLabels, OutcomeOfEndedStatesOnly) {
  EXPECT_EQ(outcomeLabel(dialog::StateTerminated), "answered");
  EXPECT_EQ(outcomeLabel(dialog::StateFailed), "failed");
  EXPECT_EQ(outcomeLabel(dialog::StateCanceled), "canceled");
  EXPECT_EQ(outcomeLabel(dialog::StateAnswered), "unknown");
  EXPECT_EQ(outcomeLabel(static_cast<dialog::State>(9)), "unknown");
}

// The first three streams are passed over in turn: not audio, port 0, no codecs. The fourth is
// chosen, its first codec PCMA names the result, and its empty direction turns into "unknown".
// Once it is popped no stream qualifies and both fields are "unknown".
TEST(RecorderLabels, PrimaryAudioSkipsPortZeroAndCodeclessStreams) {
  sdp::SessionDescription sd;
  sd.Streams.push_back({"video", 5000, "10.0.0.1", "sendrecv", {{96, "H264", 90000}}, false});
  sd.Streams.push_back({"audio", 0, "10.0.0.1", "sendrecv", {{0, "PCMU", 8000}}, false});
  sd.Streams.push_back({"audio", 4000, "10.0.0.1", "sendrecv", {}, false});
  sd.Streams.push_back(
      {"audio", 4002, "10.0.0.1", "", {{8, "PCMA", 8000}, {0, "PCMU", 8000}}, false});
  const auto p = primaryAudioCodec(sd);
  EXPECT_EQ(p.codec, "PCMA");
  EXPECT_EQ(p.direction, "unknown");

  sd.Streams.pop_back();
  const auto none = primaryAudioCodec(sd);
  EXPECT_EQ(none.codec, "unknown");
  EXPECT_EQ(none.direction, "unknown");
}

// Streams are merged in order and a payload type already mapped is kept. Type 8 stays PCMA
// although the second stream calls it OTHER, and type 0 is new, so the map ends with 8, 101 and 0.
TEST(RecorderLabels, PTMapFirstStreamWins) {
  sdp::SessionDescription sd;
  sd.Streams.push_back(
      {"audio", 4000, "a", "sendrecv", {{8, "PCMA", 8000}, {101, "telephone-event", 8000}}, false});
  sd.Streams.push_back(
      {"audio", 4002, "a", "sendrecv", {{8, "OTHER", 16000}, {0, "PCMU", 8000}}, false});
  const auto pt = buildPTMap(sd);
  ASSERT_EQ(pt.size(), 3u);
  EXPECT_EQ(pt.at(8), (store::CodecInfo{"PCMA", 8000}));
  EXPECT_EQ(pt.at(0), (store::CodecInfo{"PCMU", 8000}));
  EXPECT_TRUE(buildPTMap(sdp::SessionDescription{}).empty());
}

// The flag counts even when only a later media section carries it, as in the last case. Empty or
// unparsable text reads as no flag instead of an error.
TEST(RecorderLabels, NoProxyFromAnyStream) {
  EXPECT_FALSE(sdpHasNoProxy(""));
  EXPECT_FALSE(sdpHasNoProxy("not sdp at all"));
  EXPECT_FALSE(sdpHasNoProxy(kOffer));
  EXPECT_TRUE(
      sdpHasNoProxy(std::string(kOffer) + "m=audio 40002 RTP/AVP 0\r\na=nortpproxy:yes\r\n"));
}

// ---- A whole call --------------------------------------------------------------------------

TEST_F(RecorderTest, AnsweredCallWithoutMediaCountsOnceAndPublishesEveryState) {
  build();
  // Subscribed before the first INVITE, so that the queues hold every announcement of the call.
  auto states = watch(store::kChannelCallState);
  auto ended = watch(store::kChannelCallEnded);
  auto ports = watch(store::kChannelPortsNew);

  record(invite("c1"));
  EXPECT_EQ(value("tavrel_sip_active_calls", kCallLabels), 1);
  // The steps add up to the histogram sums checked below. Post-dial delay runs from the INVITE to
  // the 180, 1.5 s; setup time from the INVITE to the 200, 1.5 + 2.25 = 3.75 s; duration from that
  // 200 to the 200 for the BYE, 61 + 0.1 = 61.1 s.
  clock.advance(1500ms);
  record(response("c1", 180));
  clock.advance(2250ms);
  record(response("c1", 200, "INVITE", kAnswer));
  clock.advance(61s);
  record(request("BYE", "c1"));
  clock.advance(100ms);
  record(response("c1", 200, "BYE"));

  EXPECT_EQ(value("tavrel_sip_active_calls", kCallLabels), 0);
  EXPECT_EQ(value("tavrel_sip_calls_total", with(kCallLabels, {{"outcome", "answered"}})), 1);
  // Without labels every outcome is summed, so this also rules out a second count under another
  // outcome.
  EXPECT_EQ(value("tavrel_sip_calls_total"), 1);
  EXPECT_EQ(value("tavrel_sip_post_dial_delay_seconds", kCallLabels), 1);
  EXPECT_DOUBLE_EQ(value("tavrel_sip_post_dial_delay_seconds", kCallLabels, true), 1.5);
  EXPECT_DOUBLE_EQ(value("tavrel_sip_setup_time_seconds", kCallLabels, true), 3.75);
  EXPECT_DOUBLE_EQ(value("tavrel_sip_call_duration_seconds", kCallLabels, true), 61.1);
  EXPECT_EQ(value("tavrel_sip_call_duration_seconds", kCallLabels), 1);
  // The call was answered but no RTP packet was ever fed in, which is what this counter records.
  EXPECT_EQ(value("tavrel_rtp_no_media_calls_total", kCallLabels), 1);

  EXPECT_EQ(value("tavrel_sip_messages_total",
                  with(kCallLabels, {{"method", "INVITE"}, {"transport", "udp"}})),
            1);
  EXPECT_EQ(value("tavrel_sip_messages_total", {{"method", "BYE"}}), 1);
  EXPECT_EQ(value("tavrel_sip_responses_total", {{"class", "2xx"}, {"cseq_method", "INVITE"}}), 1);
  EXPECT_EQ(value("tavrel_sip_responses_total", {{"class", "2xx"}, {"cseq_method", "BYE"}}), 1);
  EXPECT_EQ(
      value("tavrel_sip_sdp_messages_total",
            with(kCallLabels, {{"codec", "PCMA"}, {"direction", "sendrecv"}, {"role", "offer"}})),
      1);
  EXPECT_EQ(value("tavrel_sip_sdp_messages_total", {{"role", "answer"}}), 1);

  std::vector<std::string> names;
  for (const auto& j : drain(*states)) {
    auto msg = store::CallStateMsgFromJSON(j);
    ASSERT_TRUE(msg.has_value());
    EXPECT_EQ(msg->CallID, "c1");
    names.push_back(msg->State);
  }
  // The BYE alone moves the call to "terminating"; it takes the 200 for the BYE to reach
  // "terminated".
  EXPECT_THAT(names, ElementsAre("calling", "ringing", "answered", "terminating", "terminated"));

  const auto endedMsgs = drain(*ended);
  ASSERT_EQ(endedMsgs.size(), 1u);
  auto em = store::CallEndedMsgFromJSON(endedMsgs[0]);
  ASSERT_TRUE(em.has_value());
  EXPECT_EQ(em->CallID, "c1");
  // Both sides' media addresses are released together, in no fixed order.
  EXPECT_THAT(em->Addrs, ::testing::UnorderedElementsAre("10.0.0.1:40000", "10.0.0.2:50000"));

  const auto portMsgs = drain(*ports);
  // One announcement for the offer and one for the answer; the first is the offer's.
  ASSERT_EQ(portMsgs.size(), 2u);
  auto pm = store::PortsNewMsgFromJSON(portMsgs[0]);
  ASSERT_TRUE(pm.has_value());
  EXPECT_THAT(pm->Addrs, ElementsAre("10.0.0.1:40000"));
  // The two-hour dialog TTL from build(), in whole seconds.
  EXPECT_EQ(pm->TTLSeconds, 7200);
  EXPECT_EQ(pm->SrcIP, "10.0.0.1");
  EXPECT_EQ(pm->FromDomain, "example.com");
  EXPECT_EQ(pm->ToDomain, "192.0.2.7");
  EXPECT_EQ(pm->PTMap.at(101), (store::CodecInfo{"telephone-event", 8000}));
}

TEST_F(RecorderTest, AnsweredCallWithMediaObservesQualityAndNoNoMedia) {
  // With inline delivery the announced addresses reach the RTP side without Run, so packets sent
  // straight after the 200 are already matched to the call.
  build({WithInlineDelivery()});
  record(invite("c1"));
  record(response("c1", 200, "INVITE", kAnswer));
  sendRTP(ip("10.0.0.2"), 50000, 50);
  sendRTP(ip("10.0.0.9"), 50000, 5);  // nobody announced this address
  record(request("BYE", "c1"));
  record(response("c1", 200, "BYE"));

  EXPECT_EQ(value("tavrel_rtp_packets_total", with(kCallLabels, {{"codec", "PCMA"}})), 50);
  // 50 and not 55: packets to an address that no SDP announced are left out of the totals.
  EXPECT_EQ(value("tavrel_rtp_packets_total"), 50);
  EXPECT_EQ(value("tavrel_rtp_bytes_total"), 50 * 160);
  // Quality is observed once per call when it ends, not once per packet.
  EXPECT_EQ(value("tavrel_rtp_jitter_seconds", kCallLabels), 1);
  EXPECT_EQ(value("tavrel_rtp_packet_loss_ratio", kCallLabels), 1);
  EXPECT_EQ(value("tavrel_rtp_mos", with(kCallLabels, {{"codec", "PCMA"}})), 1);
  EXPECT_EQ(value("tavrel_rtp_no_media_calls_total"), 0);
  EXPECT_EQ(value("tavrel_sip_calls_total", {{"outcome", "answered"}}), 1);
}

TEST_F(RecorderTest, RunFeedsTheCorrelatorFromTheBus) {
  build();
  std::jthread loop([&](std::stop_token s) { rec->Run(s); });
  // The loop subscribes on its own thread; announce until one announcement got through.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Each round sends the next sequence number, so the repeated packets look like one continuous
  // stream. The deadline uses the steady clock because the manual one moves only when the test
  // moves it.
  uint16_t seq = 1;
  while (value("tavrel_rtp_packets_total") == 0 && std::chrono::steady_clock::now() < deadline) {
    record(invite("c1"));
    sendRTP(ip("10.0.0.1"), 40000, 1, seq++);
    std::this_thread::yield();
  }
  // At least one, not exactly one: how many rounds pass before the loop has subscribed depends on
  // thread scheduling.
  EXPECT_GE(value("tavrel_rtp_packets_total", with(kCallLabels, {{"codec", "PCMA"}})), 1);
  loop.request_stop();
  loop.join();  // Run returns on the stop signal
}

TEST_F(RecorderTest, RunWithRTPOffOnlyWaitsForStop) {
  // The last two arguments are the SIP and RTP switches. With RTP off, Run must still return on a
  // stop request, or the join below would hang.
  build({}, true, false);
  std::jthread loop([&](std::stop_token s) { rec->Run(s); });
  loop.request_stop();
  loop.join();
  record(invite("c1"));
  EXPECT_FALSE(exported("tavrel_rtp_packets_total"));
}

// ---- Outcomes ------------------------------------------------------------------------------

TEST_F(RecorderTest, OutcomesOfCancelAndRefusal) {
  build();
  record(invite("cancel"));
  record(response("cancel", 180));
  record(request("CANCEL", "cancel"));
  // A 200 whose CSeq is CANCEL must not pass for an answer; the setup time count of 0 below checks
  // that. The 487 that follows closes the INVITE itself.
  record(response("cancel", 200, "CANCEL"));
  record(response("cancel", 487));

  record(invite("busy"));
  record(response("busy", 486));
  // The ACK for a refusal arrives after the call has ended and must not count it again.
  record(request("ACK", "busy"));

  EXPECT_EQ(value("tavrel_sip_calls_total", {{"outcome", "canceled"}}), 1);
  EXPECT_EQ(value("tavrel_sip_calls_total", {{"outcome", "failed"}}), 1);
  EXPECT_EQ(value("tavrel_sip_calls_total"), 2);
  EXPECT_EQ(value("tavrel_sip_active_calls"), 0);
  EXPECT_EQ(value("tavrel_sip_post_dial_delay_seconds"), 1);  // the cancelled call rang
  EXPECT_EQ(value("tavrel_sip_setup_time_seconds"), 0);
  // Neither call was answered, so missing media is not held against them.
  EXPECT_EQ(value("tavrel_rtp_no_media_calls_total"), 0);
  // The 487 and the 486, both answers to an INVITE.
  EXPECT_EQ(value("tavrel_sip_responses_total", {{"class", "4xx"}}), 2);
}

TEST_F(RecorderTest, RetransmittedInviteIsClaimedOnceAndAdvancesTheDialog) {
  build();
  record(invite("c1"));
  // The second INVITE moves UpdatedAt to now, while InviteAt stays at the first one. Delays are
  // thus measured from the first attempt, and the gauge rises only once although both messages are
  // counted.
  clock.advance(500ms);
  record(invite("c1"));
  EXPECT_EQ(value("tavrel_sip_active_calls"), 1);
  EXPECT_EQ(value("tavrel_sip_messages_total", {{"method", "INVITE"}}), 2);
  auto d = st.inner->GetDialog("c1");
  ASSERT_TRUE(d.has_value() && d->has_value());
  EXPECT_EQ((*d)->UpdatedAt, clock.now());
  EXPECT_EQ((*d)->InviteAt, clock.now() - 500ms);
}

TEST_F(RecorderTest, LowerCaseInviteIsNeverClaimed) {
  build();
  auto m = invite("c1");
  // Only the method is changed; the CSeq method stays INVITE. Methods are compared
  // case-sensitively, so no dialog is stored, and the 200 that follows finds none to advance.
  m.Method = "invite";
  record(m);
  record(response("c1", 200));
  EXPECT_EQ(value("tavrel_sip_messages_total", {{"method", "invite"}}), 1);
  EXPECT_FALSE(exported("tavrel_sip_active_calls"));
  EXPECT_FALSE(exported("tavrel_sip_calls_total"));
  auto d = st.inner->GetDialog("c1");
  ASSERT_TRUE(d.has_value());
  EXPECT_FALSE(d->has_value());
}

TEST_F(RecorderTest, RefusedClaimCountsMessagesButNeverTheCall) {
  build();
  // Planted directly in the inner store as if another node had seen the call first. This recorder
  // still counts the messages and announces the ports, but leaves the gauge and the call total to
  // the owner.
  ASSERT_TRUE(*st.inner->ClaimDialog("c1", "node-b", 1h));
  auto ports = watch(store::kChannelPortsNew);
  record(invite("c1"));
  record(response("c1", 200, "INVITE", kAnswer));
  record(request("BYE", "c1"));
  record(response("c1", 200, "BYE"));
  EXPECT_EQ(value("tavrel_sip_messages_total"), 2);
  EXPECT_EQ(value("tavrel_sip_responses_total"), 2);
  EXPECT_EQ(value("tavrel_sip_sdp_messages_total"), 2);
  EXPECT_EQ(drain(*ports).size(), 2u);
  EXPECT_FALSE(exported("tavrel_sip_active_calls"));
  EXPECT_FALSE(exported("tavrel_sip_calls_total"));
}

TEST_F(RecorderTest, LateResponsesAfterTheEndCountOnlyAsResponses) {
  build();
  auto ended = watch(store::kChannelCallEnded);
  record(invite("c1"));
  record(response("c1", 200));
  record(request("BYE", "c1"));
  record(response("c1", 200, "BYE"));
  record(response("c1", 200, "BYE"));  // retransmission
  record(response("c1", 200));         // a stray 200 to INVITE after the end
  // Both 200s for the BYE are counted as responses, while the call total, the gauge and the ended
  // announcement do not move a second time.
  EXPECT_EQ(value("tavrel_sip_responses_total", {{"cseq_method", "BYE"}}), 2);
  EXPECT_EQ(value("tavrel_sip_calls_total"), 1);
  EXPECT_EQ(value("tavrel_sip_active_calls"), 0);
  EXPECT_EQ(value("tavrel_rtp_no_media_calls_total"), 1);
  EXPECT_EQ(drain(*ended).size(), 1u);
}

// ---- SDP -----------------------------------------------------------------------------------

TEST_F(RecorderTest, SDPEdgeCases) {
  build();
  auto ports = watch(store::kChannelPortsNew);

  // Neither stream qualifies as primary audio, since one is video and the other has port 0. The
  // body still counts as SDP with "unknown" labels, and no address is announced.
  const std::string videoOnly =
      "v=0\r\no=- 1 1 IN IP4 10.0.0.1\r\ns=-\r\nc=IN IP4 10.0.0.1\r\nt=0 0\r\n"
      "m=video 5000 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\nm=audio 0 RTP/AVP 0\r\n";
  record(invite("video", videoOnly));
  EXPECT_EQ(
      value("tavrel_sip_sdp_messages_total", {{"codec", "unknown"}, {"direction", "unknown"}}), 1);
  EXPECT_TRUE(drain(*ports).empty());

  auto empty = invite("empty", "");
  empty.ContentType = "application/sdp";
  record(empty);
  record(invite("plain", kOffer, "text/plain"));
  record(invite("broken", "v=0\r\nthis is not sdp\r\n"));
  record(invite("upper", kOffer, "Application/SDP"));
  // The two are "video" and "upper". The empty body, the text/plain one and the broken one are not
  // counted, and the media type is matched without regard to case.
  EXPECT_EQ(value("tavrel_sip_sdp_messages_total"), 2);
  // Only "upper" is left, because the queue was already drained after "video".
  EXPECT_EQ(drain(*ports).size(), 1u);

  auto ttl = watch(store::kChannelPortsNew);
  // Replaces the recorder but keeps the registry and the store. A TTL of 90.7 s is announced as
  // 90: fractions are cut off, not rounded.
  rec = NewRecorder(*m, st, "node-a", {WithClock(clock), WithDialogTTL(90700ms)});
  record(invite("ttl"));
  const auto msgs = drain(*ttl);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(store::PortsNewMsgFromJSON(msgs[0])->TTLSeconds, 90);
}

TEST_F(RecorderTest, NoProxyFlagSuppressesNoMediaEvenFromABodyOfAnotherType) {
  build();
  const std::string noProxyOffer = std::string(kOffer) + "a=nortpproxy:yes\r\n";
  // The text/plain body is not counted as SDP, yet it is still searched for the flag, and the flag
  // stays with the call until it ends.
  record(invite("np", noProxyOffer, "text/plain"));
  EXPECT_EQ(value("tavrel_sip_sdp_messages_total"), 0);
  record(response("np", 200));
  record(request("BYE", "np"));
  record(response("np", 200, "BYE"));

  record(invite("later"));
  record(response("later", 200, "INVITE", noProxyOffer));  // flag seen on an owned call
  record(request("BYE", "later"));
  record(response("later", 200, "BYE"));

  EXPECT_EQ(value("tavrel_sip_calls_total", {{"outcome", "answered"}}), 2);
  EXPECT_EQ(value("tavrel_rtp_no_media_calls_total"), 0);
}

// ---- Eviction ------------------------------------------------------------------------------

TEST_F(RecorderTest, FlushEvictsIdleCallsWithoutOutcome) {
  build();
  auto ended = watch(store::kChannelCallEnded);
  record(invite("answered"));
  record(response("answered", 200, "INVITE", kAnswer));
  record(invite("calling"));
  // The last activity of both "answered" and "calling". Flush drops only calls idle since before
  // its cutoff, so this exact time keeps them and one nanosecond later removes both; "fresh" is an
  // hour younger and stays.
  const auto idleSince = clock.now();
  clock.advance(1h);
  record(invite("fresh"));

  rec->Flush(idleSince);  // strictly before: nothing goes
  EXPECT_EQ(value("tavrel_sip_active_calls"), 3);
  rec->Flush(idleSince + 1ns);

  EXPECT_EQ(value("tavrel_sip_active_calls"), 1);
  // Eviction lowers the gauge and announces the end, but it is not an outcome, so the call total
  // never appears.
  EXPECT_FALSE(exported("tavrel_sip_calls_total"));
  EXPECT_EQ(value("tavrel_rtp_no_media_calls_total"), 1);  // the answered one only
  std::vector<std::string> ids;
  for (const auto& j : drain(*ended)) ids.push_back(store::CallEndedMsgFromJSON(j)->CallID);
  EXPECT_THAT(ids, ::testing::UnorderedElementsAre("answered", "calling"));

  // An evicted call no longer advances: its BYE only counts.
  record(request("BYE", "answered"));
  record(response("answered", 200, "BYE"));
  EXPECT_FALSE(exported("tavrel_sip_calls_total"));
  EXPECT_EQ(value("tavrel_sip_active_calls"), 1);
}

TEST_F(RecorderTest, FlushByIdlenessWhenTheStoreCannotEvict) {
  build();
  // When the store cannot say what it evicted, Flush falls back on the recorder's own record of
  // when each call was last active. The failing address lookup shows that the gauge is corrected
  // even if the call's addresses cannot be read.
  st.failEvict = true;
  st.failAddrs = true;
  record(invite("c1"));
  record(response("c1", 180));
  clock.advance(10min);
  rec->Flush(clock.now());
  EXPECT_EQ(value("tavrel_sip_active_calls"), 0);
  EXPECT_EQ(value("tavrel_rtp_no_media_calls_total"), 0);  // it only rang
  // The dialog is still stored, so the call is not claimed again and stays unowned.
  record(response("c1", 200));
  EXPECT_EQ(value("tavrel_sip_active_calls"), 0);
}

// ---- Switches and store failures -----------------------------------------------------------

TEST_F(RecorderTest, SIPCollectorOffTouchesNothing) {
  build({}, false, true);
  // Taken after build(), so only store calls made by Record would show up as a difference.
  const int before = st.calls;
  record(invite("c1"));
  record(response("c1", 200, "INVITE", kAnswer));
  EXPECT_EQ(st.calls, before);
  EXPECT_FALSE(exported("tavrel_sip_messages_total"));
}

TEST_F(RecorderTest, StoreErrorsAreReturnedAfterCounting) {
  build();
  // The dialog lookup comes after the message and its SDP are counted, so the error reaches the
  // caller while both counters already stand at 1.
  st.failGet = true;
  auto s = rec->Record(invite("c1"), "udp", kSrc, kDst);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().text(), "get: connection refused");
  EXPECT_EQ(value("tavrel_sip_messages_total"), 1);
  EXPECT_EQ(value("tavrel_sip_sdp_messages_total"), 1);
  st.failGet = false;

  // A claim that fails is not ownership, so the gauge must not rise.
  st.failClaim = true;
  EXPECT_FALSE(rec->Record(invite("c1"), "udp", kSrc, kDst).has_value());
  EXPECT_FALSE(exported("tavrel_sip_active_calls"));
  st.failClaim = false;

  // A media mapping that fails leaves the address out of the announcement.
  auto ports = watch(store::kChannelPortsNew);
  st.failMedia = true;
  // record() asserts success, so a failed media mapping is not an error of Record. The offer's
  // only address is lost, which leaves nothing to announce.
  record(invite("c2"));
  EXPECT_TRUE(drain(*ports).empty());
  st.failMedia = false;

  // A failed SetDialog leaves the call owned with its state unchanged; the next message is
  // applied to the dialog as last stored.
  record(response("c2", 180));
  st.failSet = true;
  EXPECT_FALSE(rec->Record(response("c2", 486), "udp", kSrc, kDst).has_value());
  EXPECT_EQ(value("tavrel_sip_active_calls"), 1);
  EXPECT_FALSE(exported("tavrel_sip_calls_total"));
  st.failSet = false;
  // The same 486 again, now that the store accepts it. The earlier try left the dialog ringing, so
  // this one ends the call, and it is counted once.
  record(response("c2", 486));
  EXPECT_EQ(value("tavrel_sip_calls_total", {{"outcome", "failed"}}), 1);
  EXPECT_EQ(value("tavrel_sip_active_calls"), 0);
}

// ---- Hostile traffic -----------------------------------------------------------------------

TEST_F(RecorderTest, HostileStreamChangesOnlyItsCountersAndEvictionBoundsMemory) {
  build({WithInlineDelivery()});
  // Responses without requests, a BYE before any INVITE, broken SDP, bytes that are not UTF-8.
  record(response("orphan", 200, "INVITE", "garbage"));
  record(request("BYE", "early"));
  auto bad = invite(std::string("bad\xff\xfe", 5), "v=0\r\nm=audio x\r\n");
  // 0xC3 opens a two-byte UTF-8 sequence and 0x28 cannot continue it. Together with the bad call
  // ID and method, this puts invalid bytes into label values.
  bad.From.Host = "\xc3\x28.example.com";
  bad.Method = "INV\xffITE";
  record(bad);
  for (int i = 0; i < 5000; ++i) record(invite("flood-" + std::to_string(i)));
  EXPECT_EQ(value("tavrel_sip_active_calls"), 5000);
  // The 5000 flood INVITEs, the early BYE and the malformed request. The orphan is a response, and
  // neither the BYE nor the altered method claims a call, so the gauge stays at 5000.
  EXPECT_EQ(value("tavrel_sip_messages_total"), 5002);
  auto fams = m->Registry().Gather();
  ASSERT_TRUE(fams.has_value()) << fams.error().text();  // labels still valid UTF-8

  clock.advance(3h);
  // The cutoff lies one hour after the last message, so every call is idle.
  rec->Flush(clock.now() - 2h);
  EXPECT_EQ(value("tavrel_sip_active_calls"), 0);
  EXPECT_FALSE(exported("tavrel_sip_calls_total"));
  // Everything is gone from the store too: a new INVITE of an old call is claimed afresh.
  record(invite("flood-7"));
  EXPECT_EQ(value("tavrel_sip_active_calls"), 1);
}

TEST_F(RecorderTest, ConcurrentRecordAndFlushKeepTheGaugeConsistent) {
  build();
  // The prefixes keep the two workers' call IDs apart: they compete for the recorder's shared
  // state, never for the same dialog.
  auto worker = [&](std::string prefix, std::string transport) {
    for (int i = 0; i < 300; ++i) {
      const std::string id = prefix + std::to_string(i);
      (void)rec->Record(invite(id), transport, kSrc, kDst);
      (void)rec->Record(response(id, 200), transport, kSrc, kDst);
      // Every other call is hung up, 150 per worker. Of 600 calls, 300 end and 300 stay up, which
      // are the two numbers checked below.
      if (i % 2 == 0) {
        (void)rec->Record(request("BYE", id), transport, kSrc, kDst);
        (void)rec->Record(response(id, 200, "BYE"), transport, kSrc, kDst);
      }
    }
  };
  std::atomic<bool> done{false};
  // The clock stands still while the threads run, so a cutoff one hour back matches no call. These
  // flushes add contention without changing the expected counts.
  std::thread flusher([&] {
    while (!done) rec->Flush(clock.now() - 1h);
  });
  std::thread a(worker, "udp-", "udp");
  std::thread b(worker, "tcp-", "tcp");
  a.join();
  b.join();
  // Set only after both workers have finished, so flushing goes on for as long as they record.
  done = true;
  flusher.join();
  EXPECT_EQ(value("tavrel_sip_calls_total"), 300);
  EXPECT_EQ(value("tavrel_sip_active_calls"), 300);
  // Without this step the cutoff would equal the last activity, and the strict comparison would
  // keep all 300 calls.
  clock.advance(1h);
  rec->Flush(clock.now());
  EXPECT_EQ(value("tavrel_sip_active_calls"), 0);
}

}  // namespace
}  // namespace tavrel::metrics
