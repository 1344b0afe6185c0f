/*
 * Pins down the JSON text of the store's messages and records, and the conversion between a live
 * dialog and its stored form. The writers are compared byte for byte first, then their output is
 * fed back through the matching readers, and then the readers get hand-written text that they must
 * either tolerate or refuse. The last test leaves JSON aside and checks the time fields, where the
 * number 0 stands for an instant that was never set.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "store/store.h"

#include "dialog_record.h"

namespace tavrel::store {
namespace {

// Whole strings are compared, so a changed key order, an added space or a dropped empty field
// fails here even if the JSON would still mean the same.
TEST(StoreJSON, ExactBytes) {
  // The payload types are given as 101, 0, 8 and must come out as 0, 8, 101. That is numeric
  // order; sorted as text, "101" would come before "8".
  PortsNewMsg ports{
      .call_id = "c1",
      .addrs = {"192.0.2.1:4000", "[2001:db8::1]:4002"},
      .ttl_seconds = 7200,
      .src_ip = "192.0.2.1",
      .dst_ip = "192.0.2.2",
      .from_domain = "example.com",
      .to_domain = "example.org",
      .pt_map = {{101, {"telephone-event", 8000}}, {0, {"PCMU", 8000}}, {8, {"PCMA", 8000}}},
      .side = "caller",
      .direction = "sendrecv"};
  EXPECT_EQ(ToJSON(ports),
            R"({"call_id":"c1","addrs":["192.0.2.1:4000","[2001:db8::1]:4002"],"ttl_seconds":7200,)"
            R"("src_ip":"192.0.2.1","dst_ip":"192.0.2.2","from_domain":"example.com",)"
            R"("to_domain":"example.org","pt_map":{"0":{"name":"PCMU","clock_rate":8000},)"
            R"("8":{"name":"PCMA","clock_rate":8000},)"
            R"("101":{"name":"telephone-event","clock_rate":8000}},"side":"caller",)"
            R"("direction":"sendrecv"})");
  // An untouched message still writes every key. Its empty list and empty map become null rather
  // than [] or {}, while strings become "" and numbers 0.
  PortsNewMsg bare;
  bare.call_id = "c2";
  EXPECT_EQ(ToJSON(bare), R"({"call_id":"c2","addrs":null,"ttl_seconds":0,"src_ip":"","dst_ip":"",)"
                          R"("from_domain":"","to_domain":"","pt_map":null,"side":"",)"
                          R"("direction":""})");
  // Nanosecond instants need all 19 digits. A double holds about 16, so passing the value through
  // one would alter the tail of 1700000000123456789.
  EXPECT_EQ(ToJSON(CallStateMsg{"c1", "answered", 1700000000123456789}),
            R"({"call_id":"c1","state":"answered","at":1700000000123456789})");
  EXPECT_EQ(ToJSON(CallEndedMsg{"c1", {"10.0.0.1:5"}}),
            R"({"call_id":"c1","addrs":["10.0.0.1:5"]})");
  EXPECT_EQ(ToJSON(CallEndedMsg{"c1", {}}), R"({"call_id":"c1","addrs":null})");
  EXPECT_EQ(ToJSON(RTPMeta{"10.0.0.1", "10.0.0.2:5", -3}),
            R"({"src_ip":"10.0.0.1","media_addr":"10.0.0.2:5","registered_at":-3})");
  // The fields are filled by position, so the numbers 1 to 8 also reveal two members that have
  // been swapped. The quote inside call_id must come out escaped.
  DialogDTO d{"c\"1", "f", "t", 4, "a.example", "b.example", 1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(ToJSON(d),
            R"({"call_id":"c\"1","from_tag":"f","to_tag":"t","state":4,"from_host":"a.example",)"
            R"("to_host":"b.example","invite_at":1,"ringing_at":2,"answer_at":3,"bye_at":4,)"
            R"("end_at":5,"updated_at":6,"cancel_at":7,"invite_cseq":8})");
}

// Records written before the CANCEL instant and the INVITE CSeq were kept read as "not set".
TEST(StoreJSON, DialogWithoutLaterKeysReads) {
  auto d = DialogDTOFromJSON(R"({"call_id":"c1","state":2,"answer_at":3,"updated_at":6})");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->cancel_at, 0);
  EXPECT_EQ(d->invite_cseq, 0u);
  EXPECT_EQ(d->answer_at, 3);
}

TEST(StoreJSON, InvalidUTF8IsReplacedNotThrown) {
  // The byte 0xFF cannot occur in valid UTF-8. It is written as U+FFFD, the three bytes EF BF BD,
  // and the rest of the string is kept.
  EXPECT_EQ(ToJSON(CallEndedMsg{"a\xff", {}}), "{\"call_id\":\"a\xEF\xBF\xBD\",\"addrs\":null}");
}

TEST(StoreJSON, RoundTrips) {
  // 255 is the highest payload type the readers take, as 256 is refused further down. Its empty
  // name and zero clock rate must survive the trip too.
  PortsNewMsg ports{"c1",      {"1.2.3.4:5"}, 60,  "1.2.3.4",
                    "5.6.7.8", "a",           "b", {{0, {"PCMU", 8000}}, {255, {"", 0}}},
                    "callee",  "sendonly"};
  EXPECT_EQ(PortsNewMsgFromJSON(ToJSON(ports)).value(), ports);
  CallStateMsg st{"c1", "unknown", 42};
  EXPECT_EQ(CallStateMsgFromJSON(ToJSON(st)).value(), st);
  CallEndedMsg ended{"c1", {"a", "b"}};
  EXPECT_EQ(CallEndedMsgFromJSON(ToJSON(ended)).value(), ended);
  RTPMeta meta{"1.1.1.1", "2.2.2.2:3", 99};
  EXPECT_EQ(RTPMetaFromJSON(ToJSON(meta)).value(), meta);
  // The list stops at updated_at, so cancel_at and invite_cseq start as zero and must come back as
  // zero.
  DialogDTO d{"c", "f", "t", 6, "x", "y", 1, 0, 3, 0, 5, 6};
  EXPECT_EQ(DialogDTOFromJSON(ToJSON(d)).value(), d);
}

TEST(StoreJSON, ReadersAreLenientAboutKeys) {
  // Unknown keys ignored, missing keys zero, null leaves zero, pt_map keys decimal text.
  auto m = PortsNewMsgFromJSON(
      R"({"extra":{"deep":[1,2]},"call_id":"c","addrs":[],"ttl_seconds":null,)"
      R"("pt_map":{"101":{"name":"telephone-event","clock_rate":8000,"x":1},"08":null}})");
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->call_id, "c");
  EXPECT_TRUE(m->addrs.empty());
  EXPECT_EQ(m->ttl_seconds, 0);
  ASSERT_EQ(m->pt_map.size(), 2u);
  EXPECT_EQ(m->pt_map.at(101), (CodecInfo{"telephone-event", 8000}));
  // The key "08" is read as decimal 8 despite its leading zero, and its null value yields an entry
  // with default fields instead of no entry.
  EXPECT_EQ(m->pt_map.at(8), CodecInfo{});
  auto e = CallEndedMsgFromJSON(R"({"call_id":"c","addrs":null})");
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->addrs.empty());
  auto s = CallStateMsgFromJSON("{}");
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, CallStateMsg{});
}

TEST(StoreJSON, ReadersRefuseTheWrongShape) {
  // Each text breaks one rule. The numeric ones sit just outside their range: 9223372036854775808
  // is 2^63, one past a signed 64-bit integer, 4294967296 is 2^32, one past an unsigned 32-bit
  // one, and 256 is one past a byte.
  const std::vector<std::string> ports = {
      "",
      "null",
      "[]",
      "\"x\"",
      "{",
      R"({"call_id":1})",
      R"({"addrs":"a"})",
      R"({"addrs":[1]})",
      R"({"ttl_seconds":"5"})",
      R"({"ttl_seconds":1.5})",
      R"({"ttl_seconds":9223372036854775808})",
      R"({"pt_map":[]})",
      R"({"pt_map":{"256":{}}})",
      R"({"pt_map":{"-1":{}}})",
      R"({"pt_map":{"x":{}}})",
      R"({"pt_map":{"":{}}})",
      R"({"pt_map":{"0":"PCMU"}})",
      R"({"pt_map":{"0":{"clock_rate":-1}}})",
      R"({"pt_map":{"0":{"clock_rate":4294967296}}})",
      R"({"call_id":"c"} trailing)",
  };
  for (const auto& p : ports) {
    auto r = PortsNewMsgFromJSON(p);
    EXPECT_FALSE(r) << p;
    // EXPECT_FALSE lets the loop go on, so the error may be read only after checking that there is
    // one.
    if (!r) {
      EXPECT_EQ(r.error().Text().rfind("decode PortsNewMsg: ", 0), 0u) << r.error().Text();
    }
  }
  EXPECT_FALSE(CallStateMsgFromJSON(R"({"at":true})"));
  EXPECT_FALSE(CallEndedMsgFromJSON(R"({"addrs":{}})"));
  // Out-of-range states must be refused, not cut to a byte: 256 would turn into 0 and -1 into 255,
  // both of which look like ordinary values.
  EXPECT_FALSE(DialogDTOFromJSON(R"({"state":256})"));
  EXPECT_FALSE(DialogDTOFromJSON(R"({"state":-1})"));
  EXPECT_FALSE(RTPMetaFromJSON(R"({"registered_at":"1"})"));
  // Leading spaces are legal JSON and "{}" is a valid object, so the length of this input, just
  // over 2 MiB, is what gets it refused.
  EXPECT_FALSE(PortsNewMsgFromJSON(std::string(2 << 20, ' ') + "{}"));
}

TEST(StoreDialogDTO, TimesConvertWithZeroAsUnset) {
  dialog::Dialog d;
  d.call_id = "c";
  d.state = dialog::kStateAnswered;
  // The final 1 is a single nanosecond, which would vanish if the conversion rounded to
  // microseconds.
  d.invite_at = base::FromUnixNanos(1'700'000'000'000'000'001);
  d.updated_at = base::FromUnixNanos(1'700'000'000'500'000'000);
  d.cancel_at = base::FromUnixNanos(1'700'000'000'200'000'000);
  d.invite_cseq = 3;
  const DialogDTO dto = ToDialogDTO(d);
  EXPECT_EQ(dto.state, 2);
  EXPECT_EQ(dto.invite_at, 1'700'000'000'000'000'001);
  EXPECT_EQ(dto.ringing_at, 0);
  EXPECT_EQ(dto.answer_at, 0);
  EXPECT_EQ(dto.bye_at, 0);
  EXPECT_EQ(dto.end_at, 0);
  EXPECT_EQ(dto.cancel_at, 1'700'000'000'200'000'000);
  EXPECT_EQ(dto.invite_cseq, 3u);
  EXPECT_EQ(FromDialogDTO(dto), d);

  // Negative times read as unset, just like 0, while the state number is carried over as it
  // stands: 9 comes back as 9.
  DialogDTO neg = dto;
  neg.ringing_at = -5;
  neg.state = 9;
  const dialog::Dialog back = FromDialogDTO(neg);
  EXPECT_EQ(back.ringing_at, base::TimePoint{});
  EXPECT_EQ(back.state, static_cast<dialog::State>(9));
  EXPECT_EQ(NanoToTime(0), base::TimePoint{});
  EXPECT_EQ(TimeToNano(base::TimePoint{}), 0);
}

}  // namespace
}  // namespace tavrel::store
