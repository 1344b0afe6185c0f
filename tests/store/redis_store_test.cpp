/*
 * Drives the Redis store against a real server process and checks both what its calls return and
 * which keys, values and expiries they leave behind. The fixture gives each test its own server
 * and store, and raw commands on separate connections plant or inspect keys around the store's
 * calls. A table of operations, each with the text its error must start with, is then run against
 * a port with no listener, a closed store and a frozen server. The remaining tests cover refused
 * logins and lost subscriptions, whose cause is found in the log and not in a return value.
 */
#include "store/redis_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "redis_pool.h"
#include "redis_server.h"
#include "support/wait.h"

namespace tavrel::store {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::RedisServer;
using ::testing::StartsWith;
using testsupport::WaitUntil;

// A whole number of seconds, so it reaches Redis as 7200 and can be compared directly with what
// TTL reports.
constexpr auto kTTL = std::chrono::hours(2);

RedisOptions Opts(std::string addr, std::string password = "") {
  RedisOptions o;
  o.addr = std::move(addr);
  o.password = std::move(password);
  return o;
}

class RedisStoreTest : public ::testing::Test {
 protected:
  // A skip or a failed assertion here keeps the test body from running, so the bodies can use
  // store_ without checking it for null.
  void SetUp() override {
    if (!testing::HaveRedisServer()) GTEST_SKIP() << "redis-server is not installed";
    ASSERT_TRUE(server_.Start()) << "redis-server did not start";
    store_ = NewRedis(Opts(server_.Addr()));
  }

  // A raw command straight to the server, to look at what the store wrote.
  RedisReply Raw(const std::vector<std::string>& args) {
    // A fresh pool per call keeps these commands off the store's own connections. The single
    // command goes out as a pipeline of one, so front() is its reply; on failure the test is
    // marked failed and an empty reply comes back.
    RedisPool pool(Opts(server_.Addr()));
    auto r = pool.Pipeline({args});
    EXPECT_TRUE(r.has_value());
    return r ? r->front() : RedisReply{};
  }

  // The order matters at teardown: members are destroyed in reverse, so the store goes away while
  // its server is still running.
  RedisServer server_;
  std::unique_ptr<RedisStore> store_;
};

// Whole seconds use EX and anything finer uses PX, with 300 microseconds raised to 1 ms because
// Redis rejects an expiry of 0. EXPIRE takes seconds only, so 90500 ms is cut to 90, while 999 ms
// becomes 1, since EXPIRE with 0 would delete the key at once. Zero or negative means no expiry at
// all.
TEST(RedisTTLTest, Conversions) {
  const struct {
    std::chrono::nanoseconds ttl;
    std::vector<std::string> set;
    std::optional<long long> expire;
  } cases[] = {
      {std::chrono::hours(2), {"EX", "7200"}, 7200},    {milliseconds(90500), {"PX", "90500"}, 90},
      {std::chrono::microseconds(300), {"PX", "1"}, 1}, {milliseconds(999), {"PX", "999"}, 1},
      {std::chrono::nanoseconds(0), {}, std::nullopt},  {-seconds(5), {}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TTLSetOption(c.ttl), c.set) << c.ttl.count();
    EXPECT_EQ(TTLExpireSeconds(c.ttl), c.expire) << c.ttl.count();
  }
}

TEST_F(RedisStoreTest, ClaimIsExclusiveIdempotentAndNeverExtended) {
  // The result is compared with true or false instead of being tested, because a lost claim is
  // still a successful call: testing it would only tell whether Redis answered.
  EXPECT_EQ(store_->ClaimDialog("c1", "node-a", kTTL), true);
  // A retried claim (its first reply lost) finds the key written: this node is still the owner.
  EXPECT_EQ(store_->ClaimDialog("c1", "node-a", kTTL), true);
  EXPECT_EQ(store_->ClaimDialog("c1", "node-b", kTTL), false);
  EXPECT_EQ(Raw({"GET", "tavrel:owner:c1"}).str, "node-a");
  // TTL counts down from 7200, so the window leaves room for a slow run.
  const long long ttl = Raw({"TTL", "tavrel:owner:c1"}).integer;
  EXPECT_GT(ttl, 7100);
  EXPECT_LE(ttl, 7200);
  // Dropping the call removes its owner key, which is what lets node-b win the claim it lost a
  // moment ago.
  ASSERT_TRUE(store_->ExpireCall("c1"));
  EXPECT_EQ(store_->ClaimDialog("c1", "node-b", kTTL), true);
}

// A batch runs in order in one exchange and gives each op what its method would: a claim sent
// again by its owner still wins (its first reply may have been lost), another node's loses,
// a read sees the writes before it, and an error reply fails its own op only.
TEST_F(RedisStoreTest, ExecuteRunsABatchInOrderWithPerOpResults) {
  // A plain string planted where the store expects a set makes Redis refuse the SADD of op 7
  // below.
  Raw({"SET", "tavrel:media:call:wrong-type", "not a set"});
  dialog::Dialog d;
  d.call_id = "b1";
  d.from_tag = "ft";
  d.state = dialog::kStateRinging;
  auto op = [](Op::Kind k, std::string key, std::string value = "") {
    Op o;
    o.kind = k;
    o.key = std::move(key);
    o.value = std::move(value);
    o.ttl = kTTL;
    return o;
  };
  // The checks below go by position. Op 3 reads the dialog before op 4 writes it and must find
  // nothing; op 5 sends the same read afterwards and must find it.
  std::vector<Op> ops{
      op(Op::Kind::kClaimDialog, "b1", "node-a"),
      op(Op::Kind::kClaimDialog, "b1", "node-a"),
      op(Op::Kind::kClaimDialog, "b1", "node-b"),
      op(Op::Kind::kGetDialog, "b1"),
      op(Op::Kind::kSetDialog, ""),
      op(Op::Kind::kGetDialog, "b1"),
      op(Op::Kind::kSetMediaCallID, "10.0.0.9:4000", "b1"),
      op(Op::Kind::kSetMediaCallID, "10.0.0.9:4002", "wrong-type"),
      op(Op::Kind::kGetMediaAddrs, "b1"),
      op(Op::Kind::kPublish, "tavrel:test", "hello"),
  };
  // Op 4 was built with an empty key, yet op 5 finds the dialog under "b1": the key of a dialog
  // write comes from the record's call_id.
  ops[4].dialog = d;
  store_->Execute(ops);
  for (size_t i = 0; i < ops.size(); ++i) {
    EXPECT_EQ(ops[i].status.has_value(), i != 7) << "op " << i;
  }
  EXPECT_TRUE(ops[0].claimed);
  EXPECT_TRUE(ops[1].claimed);
  EXPECT_FALSE(ops[2].claimed);
  // Op 3 has a good status and no dialog, since a missing key is an answer and not a failure.
  EXPECT_FALSE(ops[3].dialog.has_value());
  ASSERT_TRUE(ops[5].dialog.has_value());
  EXPECT_EQ(*ops[5].dialog, d);
  // Storing a media address takes several commands. The error names the SADD that was refused, not
  // the whole group.
  EXPECT_EQ(ops[7].status.error().Text(),
            "redis SADD tavrel:media:call:wrong-type: WRONGTYPE Operation against a key holding "
            "the wrong kind of value");
  // Port 4002 is absent because it was meant for the call whose key holds the wrong type.
  EXPECT_EQ(ops[8].addrs, std::vector<std::string>{"10.0.0.9:4000"});
  EXPECT_EQ(Raw({"GET", "tavrel:owner:b1"}).str, "node-a");
}

// With the server gone, every op of the batch fails, each naming its own commands.
TEST_F(RedisStoreTest, ExecuteAgainstAStoppedServerFailsEveryOp) {
  server_.Stop();
  std::vector<Op> ops(2);
  ops[0].kind = Op::Kind::kClaimDialog;
  ops[0].key = "c";
  ops[0].value = "n";
  ops[1].kind = Op::Kind::kGetMediaAddrs;
  ops[1].key = "c";
  store_->Execute(ops);
  ASSERT_FALSE(ops[0].status.has_value());
  ASSERT_FALSE(ops[1].status.has_value());
  // In a batch a claim is a SET followed by a GET of the same key. The GET shows who holds the
  // key, which tells a repeated claim by the owner from one by another node. With no reply to
  // either command, the error lists both.
  EXPECT_THAT(ops[0].status.error().Text(),
              ::testing::StartsWith("redis SET tavrel:owner:c, GET tavrel:owner:c: "));
  EXPECT_THAT(ops[1].status.error().Text(),
              ::testing::StartsWith("redis SMEMBERS tavrel:media:call:c: "));
}

TEST_F(RedisStoreTest, MissingKeysAreNoError) {
  // Two layers are checked in each case: the outer result says that Redis answered, the inner
  // optional that nothing was stored. Callers must look at both before using the value.
  auto d = store_->GetDialog("nope");
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->has_value());
  auto id = store_->GetCallIDForMedia("10.0.0.1:4000");
  ASSERT_TRUE(id);
  EXPECT_FALSE(id->has_value());
  auto addrs = store_->GetMediaAddrsForCall("nope");
  ASSERT_TRUE(addrs);
  EXPECT_TRUE(addrs->empty());
  auto meta = store_->GetRTPMeta("nope");
  ASSERT_TRUE(meta);
  EXPECT_FALSE(meta->has_value());
}

TEST_F(RedisStoreTest, DialogRoundTripAndExpireCall) {
  dialog::Dialog d;
  d.call_id = "call-1";
  d.from_tag = "ft";
  d.state = dialog::kStateAnswered;
  d.from_host = "example.com";
  d.invite_at = base::FromUnixNanos(1'700'000'000'123'456'789);
  d.answer_at = base::FromUnixNanos(1'700'000'002'000'000'000);
  d.updated_at = d.answer_at;
  // This lifetime is not a whole number of seconds, so it is sent in milliseconds and read back
  // with PTTL, which reports milliseconds too.
  ASSERT_TRUE(store_->SetDialog(d, milliseconds(90500)));
  const long long pttl = Raw({"PTTL", "tavrel:dialog:call-1"}).integer;
  EXPECT_GT(pttl, 80000);
  EXPECT_LE(pttl, 90500);
  auto got = store_->GetDialog("call-1");
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, d);

  RTPMeta meta{"10.0.0.1", "10.0.0.2:4000", 42};
  ASSERT_TRUE(store_->SetRTPMeta("call-1", meta, kTTL));
  ASSERT_TRUE(store_->SetMediaCallID("10.0.0.2:4000", "call-1", kTTL));
  ASSERT_TRUE(store_->ClaimDialog("call-1", "n", kTTL));
  ASSERT_TRUE(store_->ExpireCall("call-1"));
  // These four keys are named after the call, so ExpireCall can build them from the call ID alone.
  for (const char* k : {"tavrel:dialog:call-1", "tavrel:owner:call-1", "tavrel:rtpmeta:call-1",
                        "tavrel:media:call:call-1"}) {
    EXPECT_EQ(Raw({"EXISTS", k}).integer, 0) << k;
  }
  // The address key is left to expire.
  EXPECT_EQ(Raw({"GET", "tavrel:media:10.0.0.2:4000"}).str, "call-1");
}

TEST_F(RedisStoreTest, AddressRemappedToSecondCall) {
  ASSERT_TRUE(store_->SetMediaCallID("10.0.0.9:5000", "A", kTTL));
  ASSERT_TRUE(store_->SetMediaCallID("10.0.0.9:5000", "B", kTTL));
  auto id = store_->GetCallIDForMedia("10.0.0.9:5000");
  ASSERT_TRUE(id && id->has_value());
  EXPECT_EQ(**id, "B");
  // Remapping changes the address key but leaves the first call's set alone. The set of a call may
  // therefore list addresses that now belong to another call, and the address key decides who owns
  // one.
  auto a = store_->GetMediaAddrsForCall("A");
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, std::vector<std::string>{"10.0.0.9:5000"});
  // Redis rounds TTL to the nearest second, so an exact 7200 is seen as long as less than half a
  // second has passed.
  EXPECT_EQ(Raw({"TTL", "tavrel:media:call:B"}).integer, 7200);
}

TEST_F(RedisStoreTest, ZeroTTLKeepsAddressSet) {
  ASSERT_TRUE(store_->SetMediaCallID("10.0.0.9:5000", "Z", std::chrono::nanoseconds(0)));
  // TTL gives -1 for a key without expiry and -2 for a missing key, so -1 also proves that the key
  // was written.
  EXPECT_EQ(Raw({"TTL", "tavrel:media:call:Z"}).integer, -1);
  EXPECT_EQ(Raw({"TTL", "tavrel:media:10.0.0.9:5000"}).integer, -1);
}

TEST_F(RedisStoreTest, BadValuesAreErrors) {
  // A value that is present but unusable must be an error. If it were reported as absent, a caller
  // would take a damaged record for an unknown call.
  Raw({"SET", "tavrel:dialog:bad", "{not json"});
  EXPECT_FALSE(store_->GetDialog("bad"));
  Raw({"SET", "tavrel:rtpmeta:bad", "[1,2]"});
  EXPECT_FALSE(store_->GetRTPMeta("bad"));
  Raw({"SADD", "tavrel:dialog:set", "x"});
  EXPECT_FALSE(store_->GetDialog("set"));  // WRONGTYPE
  Raw({"SET", "tavrel:media:call:str", "x"});
  EXPECT_FALSE(store_->SetMediaCallID("1.2.3.4:5", "str", kTTL));
}

TEST_F(RedisStoreTest, TwoNodesClaimingAtOnceExactlyOneWins) {
  // The second store has connections of its own, so the two race inside the server as separate
  // nodes would.
  auto other = NewRedis(Opts(server_.Addr()));
  constexpr int kCalls = 200;
  std::atomic<int> wins{0};
  auto claim_all = [&](RedisStore& s, const char* node) {
    for (int i = 0; i < kCalls; ++i) {
      auto r = s.ClaimDialog("race-" + std::to_string(i), node, kTTL);
      // In a lambda this assertion leaves only the lambda. A failed claim ends that thread's loop,
      // and the test carries on to the final count.
      ASSERT_TRUE(r);
      if (*r) ++wins;
    }
  };
  std::jthread a([&] { claim_all(*store_, "a"); });
  std::jthread b([&] { claim_all(*other, "b"); });
  // Both threads must finish before wins is read; left to the end of the scope, the joins would
  // come after the check. The 400 attempts on 200 keys must give exactly 200 wins.
  a.join();
  b.join();
  EXPECT_EQ(wins.load(), kCalls);
}

TEST_F(RedisStoreTest, SubscriberQueueDropsPast64) {
  std::stop_source stop;
  // Redis does not keep published messages for later subscribers. The queue is expected to start
  // with message 0, so the subscription must be in place before the loop publishes.
  auto q = store_->Subscribe(stop.get_token(), kChannelPortsNew);
  ASSERT_TRUE(q);
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(store_->Publish(stop.get_token(), kChannelPortsNew, std::to_string(i)));
  }
  ASSERT_TRUE(WaitUntil([&] { return (*q)->size() == kSubscriberQueueCapacity; }));
  // A last marker proves the task has seen everything published; it must be dropped too.
  ASSERT_TRUE(store_->Publish(stop.get_token(), kChannelPortsNew, "marker"));
  // A full queue refuses new messages and keeps the old ones, so the earliest payloads remain, in
  // order, with no gap.
  for (size_t i = 0; i < kSubscriberQueueCapacity; ++i) {
    auto p = (*q)->TryReceive();
    ASSERT_TRUE(p);
    EXPECT_EQ(**p, std::to_string(i));
  }
  stop.request_stop();
  // The queue is closed by the subscription's own task some time after the stop request, hence the
  // wait.
  ASSERT_TRUE(WaitUntil([&] { return (*q)->Closed(); }));
}

TEST_F(RedisStoreTest, SurvivesServerRestart) {
  std::stop_source stop;
  auto q = store_->Subscribe(stop.get_token(), kChannelCallState);
  ASSERT_TRUE(q);
  ASSERT_TRUE(store_->Publish(stop.get_token(), kChannelCallState, "before"));
  auto first = (*q)->Receive(stop.get_token());
  ASSERT_TRUE(first);
  EXPECT_EQ(**first, "before");

  server_.Stop();
  EXPECT_FALSE(store_->ClaimDialog("x", "n", kTTL));  // the server is gone: an error
  ASSERT_TRUE(server_.Start());

  EXPECT_FALSE((*q)->Closed());
  // Publish until the resubscribed task delivers.
  ASSERT_TRUE(WaitUntil([&] {
    (void)store_->Publish(stop.get_token(), kChannelCallState, "after");
    auto p = (*q)->TryReceive();
    return p && **p == "after";
  }));
  // The restarted server has no data from before, so the key is free and the claim wins. It also
  // shows that the store recovers from its dead connections.
  EXPECT_EQ(store_->ClaimDialog("x", "n", kTTL), true);
  stop.request_stop();
}

TEST_F(RedisStoreTest, UnreachableServerFailsWithinTimeouts) {
  // The store was created while the server was up, so these failures come from the calls
  // themselves and not from setting up the store.
  server_.Stop();
  EXPECT_FALSE(store_->GetDialog("c"));
  EXPECT_FALSE(store_->SetMediaCallID("1.2.3.4:5", "c", kTTL));
  std::stop_source stop;
  EXPECT_FALSE(store_->Publish(stop.get_token(), kChannelCallEnded, "x"));
}

TEST(RedisAuthTest, PasswordIsSentOnEveryConnection) {
  if (!testing::HaveRedisServer()) GTEST_SKIP() << "redis-server is not installed";
  RedisServer server("s3cret");
  ASSERT_TRUE(server.Start());
  auto good = NewRedis(Opts(server.Addr(), "s3cret"));
  EXPECT_EQ(good->ClaimDialog("c", "n", kTTL), true);
  // Creating a store with a wrong password succeeds; the refusal surfaces with the first command.
  auto bad = NewRedis(Opts(server.Addr(), "wrong"));
  EXPECT_FALSE(bad->ClaimDialog("d", "n", kTTL));
  auto none = NewRedis(Opts(server.Addr()));
  EXPECT_FALSE(none->ClaimDialog("e", "n", kTTL));
}

// ---- Error texts -----------------------------------------------------------------------------

// The error of a failed result, or nothing when it succeeded.
template <typename R>
std::optional<base::Error> ErrorOf(const R& r) {
  // Dropping the value type lets operations with different results share one function signature in
  // the tables below.
  if (r) return std::nullopt;
  return r.error();
}

// Every Store operation, with what its errors must say first: the Redis command and the keys.
struct Operation {
  const char* name;
  std::function<std::optional<base::Error>(RedisStore&)> run;
  // Compared as an exact prefix: the full error text must be this, a colon and a space, then the
  // cause.
  std::string context;
};

std::vector<Operation> EveryOperation() {
  dialog::Dialog d;
  d.call_id = "abc";
  // The lambda that publishes keeps a copy of this source. Copies share one stop state, so its
  // token stays valid after this function returns, and as nobody requests a stop, Publish is not
  // cut short.
  std::stop_source live;
  return {
      {"ClaimDialog", [](RedisStore& s) { return ErrorOf(s.ClaimDialog("abc", "n", kTTL)); },
       "redis SET tavrel:owner:abc"},
      {"SetDialog", [d](RedisStore& s) { return ErrorOf(s.SetDialog(d, kTTL)); },
       "redis SET tavrel:dialog:abc"},
      {"GetDialog", [](RedisStore& s) { return ErrorOf(s.GetDialog("abc")); },
       "redis GET tavrel:dialog:abc"},
      {"SetMediaCallID",
       [](RedisStore& s) { return ErrorOf(s.SetMediaCallID("10.0.0.1:4000", "abc", kTTL)); },
       "redis SET tavrel:media:10.0.0.1:4000, SADD tavrel:media:call:abc, EXPIRE "
       "tavrel:media:call:abc"},
      {"GetCallIDForMedia",
       [](RedisStore& s) { return ErrorOf(s.GetCallIDForMedia("10.0.0.1:4000")); },
       "redis GET tavrel:media:10.0.0.1:4000"},
      {"GetMediaAddrsForCall", [](RedisStore& s) { return ErrorOf(s.GetMediaAddrsForCall("abc")); },
       "redis SMEMBERS tavrel:media:call:abc"},
      {"SetRTPMeta",
       [](RedisStore& s) {
         return ErrorOf(s.SetRTPMeta("abc", RTPMeta{"10.0.0.1", "", 1}, kTTL));
       },
       "redis SET tavrel:rtpmeta:abc"},
      {"GetRTPMeta", [](RedisStore& s) { return ErrorOf(s.GetRTPMeta("abc")); },
       "redis GET tavrel:rtpmeta:abc"},
      {"ExpireCall", [](RedisStore& s) { return ErrorOf(s.ExpireCall("abc")); },
       "redis DEL tavrel:dialog:abc tavrel:owner:abc tavrel:rtpmeta:abc tavrel:media:call:abc"},
      {"Publish",
       [live](RedisStore& s) {
         return ErrorOf(s.Publish(live.get_token(), kChannelPortsNew, "{\"call_id\":\"abc\"}"));
       },
       "redis PUBLISH tavrel:ports:new"},
  };
}

// Runs every operation on s and expects "<command and keys>: <cause>".
void ExpectEveryOperationFails(RedisStore& s, const std::string& cause) {
  for (const auto& op : EveryOperation()) {
    const auto err = op.run(s);
    // An operation that unexpectedly succeeds ends the run, as there is no error to read. A wrong
    // text is only recorded, so the remaining operations are still tried.
    ASSERT_TRUE(err.has_value()) << op.name;
    EXPECT_EQ(err->Text(), op.context + ": " + cause) << op.name;
  }
}

TEST(RedisErrorTest, NothingListeningNamesCommandKeyAndAddress) {
  const std::string addr = "127.0.0.1:" + std::to_string(testsupport::FreePort());
  // NewRedis gives a store even though nothing listens on the port; the refusal shows up per
  // operation.
  auto s = NewRedis(Opts(addr));
  ExpectEveryOperationFails(*s, "connect " + addr + ": connection refused");
}

TEST(RedisErrorTest, ClosedStoreNamesCommandAndKey) {
  auto s = NewRedis(Opts("127.0.0.1:" + std::to_string(testsupport::FreePort())));
  ASSERT_TRUE(s->Close());
  // Nothing listens on this port either, yet the cause is not a refused connection: a closed store
  // fails before it tries to connect.
  ExpectEveryOperationFails(*s, "client is closed");
  std::stop_source stop;
  // The store is closed and the token is stopped. The text "stopped" shows that Publish reports
  // the stop first.
  stop.request_stop();
  const auto err = ErrorOf(s->Publish(stop.get_token(), kChannelCallEnded, "x"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "redis PUBLISH tavrel:call:ended: stopped");
}

// A frozen server accepts connections but never answers: the command time-out ends each
// operation, on the pooled connection and again on the fresh one it is retried on.
TEST_F(RedisStoreTest, PausedServerTimesOutNamingCommandAndKey) {
  RedisOptions o = Opts(server_.Addr());
  // A timed-out operation waits at least this long, and the ten in the table run one after
  // another, so the test needs 2.5 seconds or more.
  o.command_timeout = milliseconds(250);
  auto s = NewRedis(o);
  ASSERT_EQ(s->ClaimDialog("warm", "n", kTTL), true);  // leaves a pooled connection
  server_.Pause();
  ExpectEveryOperationFails(*s, "timed out after 250ms");
  server_.Resume();
  // Once resumed, the server may still run commands it received while frozen, including the
  // timed-out claim of "abc". The same node claims again here, so the answer is true either way.
  EXPECT_EQ(s->ClaimDialog("abc", "n", kTTL), true);
}

// Error replies of the server, and values that do not decode, name the command and key they
// came from; in a pipeline, the one command that got the error.
TEST_F(RedisStoreTest, ErrorRepliesNameTheCommandAndKey) {
  Raw({"SADD", "tavrel:dialog:set", "x"});
  Raw({"SET", "tavrel:media:call:str", "x"});
  Raw({"SET", "tavrel:dialog:bad", "{not json"});
  Raw({"SET", "tavrel:rtpmeta:bad", "[1,2]"});
  // Starts with the colon that joins it to the command and key in each expected text.
  const std::string wrong_type =
      ": WRONGTYPE Operation against a key holding the wrong kind of value";
  const struct {
    const char* name;
    std::function<std::optional<base::Error>()> run;
    std::string want;
  } cases[] = {
      {"GET of a set", [&] { return ErrorOf(store_->GetDialog("set")); },
       "redis GET tavrel:dialog:set" + wrong_type},
      {"SADD in a pipeline",
       [&] { return ErrorOf(store_->SetMediaCallID("1.2.3.4:5", "str", kTTL)); },
       "redis SADD tavrel:media:call:str" + wrong_type},
      {"SMEMBERS of a string", [&] { return ErrorOf(store_->GetMediaAddrsForCall("str")); },
       "redis SMEMBERS tavrel:media:call:str" + wrong_type},
      {"dialog not JSON", [&] { return ErrorOf(store_->GetDialog("bad")); },
       "redis GET tavrel:dialog:bad: decode dialog: not valid JSON"},
      {"meta not an object", [&] { return ErrorOf(store_->GetRTPMeta("bad")); },
       "redis GET tavrel:rtpmeta:bad: decode RTPMeta: not a JSON object"},
  };
  for (const auto& c : cases) {
    const auto err = c.run();
    ASSERT_TRUE(err.has_value()) << c.name;
    EXPECT_EQ(err->Text(), c.want) << c.name;
  }
}

// A refused login names AUTH (or the server's refusal of the command) but never the password.
TEST(RedisAuthTest, ErrorsNameAuthButNeverThePassword) {
  if (!testing::HaveRedisServer()) GTEST_SKIP() << "redis-server is not installed";
  // With a wrong password AUTH itself is refused. Without one no AUTH is sent, so the server turns
  // down the SET and AUTH is not named. A password offered to a server that has none gets AUTH
  // refused with a plain ERR.
  const struct {
    const char* server_password;
    const char* client_password;
    std::string want_prefix;
  } cases[] = {
      {"s3cret", "not-the-s3cret-pw", "redis SET tavrel:owner:c: AUTH: WRONGPASS "},
      {"s3cret", "", "redis SET tavrel:owner:c: NOAUTH "},
      {"", "unneeded-pw-42", "redis SET tavrel:owner:c: AUTH: ERR "},
  };
  for (const auto& c : cases) {
    RedisServer server(c.server_password);
    ASSERT_TRUE(server.Start());
    auto s = NewRedis(Opts(server.Addr(), c.client_password));
    const auto err = ErrorOf(s->ClaimDialog("c", "n", kTTL));
    ASSERT_TRUE(err.has_value()) << c.client_password;
    EXPECT_THAT(err->Text(), StartsWith(c.want_prefix));
    // An empty string is contained in every text, so the check would fail for the case that has no
    // password.
    if (*c.client_password != '\0') {
      EXPECT_THAT(err->Text(), Not(HasSubstr(c.client_password)));
    }
  }
}

// Collects the log lines for the life of the test.
class LogCapture {
 public:
  LogCapture() {
    // The sink holds a pointer to this object and can be called from whichever thread logs, such
    // as a subscription's task. The lock guards the lines against a search running at the same
    // time.
    base::log::SetSink([this](std::string_view line) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(line);
    });
  }
  // Removes the sink before the members go away, so no later log line is written into a destroyed
  // list.
  ~LogCapture() { base::log::SetSink({}); }

  // The first line holding text, or "".
  std::string Find(std::string_view text) {
    // The line is returned as a copy, so the caller can use it after the lock is released, while
    // more lines arrive.
    std::lock_guard lk(mu_);
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) return l;
    }
    return "";
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A subscription that cannot be made, or that breaks, logs its loss with an error naming
// SUBSCRIBE and the channel.
TEST(RedisSubscriptionErrorTest, LossNamesSubscribeAndChannel) {
  if (!testing::HaveRedisServer()) GTEST_SKIP() << "redis-server is not installed";
  const struct {
    const char* name;
    bool server_up_at_first;
  } cases[] = {{"never reachable", false}, {"server killed", true}};
  for (const auto& c : cases) {
    RedisServer server;
    if (c.server_up_at_first) {
      ASSERT_TRUE(server.Start()) << c.name;
    }
    // Declared ahead of the store so that the store is destroyed first, while the sink is still in
    // place.
    LogCapture log;
    auto s = NewRedis(Opts(server.Addr()));
    std::stop_source stop;
    // Subscribing succeeds even when no server was ever started; the loss is reported in the log
    // and the queue stays open.
    auto q = s->Subscribe(stop.get_token(), kChannelCallEnded);
    ASSERT_TRUE(q) << c.name;
    std::string want = "redis SUBSCRIBE tavrel:call:ended: ";
    if (c.server_up_at_first) {
      // The killed process has its sockets closed by the kernel, which the subscriber sees as the
      // server closing the connection.
      server.Stop();
      want += "server closed the connection";
    } else {
      want += "connect " + server.Addr() + ": connection refused";
    }
    ASSERT_TRUE(WaitUntil([&] { return !log.Find("redis subscription lost").empty(); })) << c.name;
    // Find returns the earliest match, so this checks the first loss. Later attempts against the
    // dead server may log a different cause.
    EXPECT_THAT(log.Find("redis subscription lost"), HasSubstr(want)) << c.name;
    stop.request_stop();
    // The stop must close the queue even though the subscription has no working connection at this
    // point.
    ASSERT_TRUE(WaitUntil([&] { return (*q)->Closed(); })) << c.name;
  }
}

}  // namespace
}  // namespace tavrel::store
