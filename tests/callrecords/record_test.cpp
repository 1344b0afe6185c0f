/*
 * Checks how a call record becomes one line of JSON and how nanosecond instants are written as UTC
 * text. AnsweredCall builds a filled-in record, which the tests use whole or change first. They
 * parse the line back, so they compare values and not the order or spacing of the JSON. Values
 * that a record lacks are expected to be absent from the output, not null.
 */
#include "callrecords/record.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tavrel::callrecords {
namespace {

using Json = nlohmann::json;

// Instants worked out with `date -u -d @<seconds>`.
TEST(FormatRFC3339NanoTest, UTCWithNineDigits) {
  // One nanosecond before the epoch, seconds must round down to -1, leaving 999999999 ns. Division
  // that truncates would give 0 seconds and a negative fraction.
  struct Case {
    int64_t ns;
    const char* want;
  } cases[] = {
      {0, "1970-01-01T00:00:00.000000000Z"},
      {1'700'000'000'123'456'789, "2023-11-14T22:13:20.123456789Z"},
      {1'700'000'000'000'000'001, "2023-11-14T22:13:20.000000001Z"},
      {-1, "1969-12-31T23:59:59.999999999Z"},
      {4'102'444'800'000'000'000, "2100-01-01T00:00:00.000000000Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatRFC3339Nano(c.ns), c.want) << c.ns;
}

CallRecord AnsweredCall() {
  CallRecord r;
  r.call_id = "a84b4c76e66710@pc33.atlanta.com";
  r.start_ns = 1'700'000'000'250'000'000;
  r.src_ip = "10.0.0.1";
  r.dst_ip = "10.0.0.2";
  r.from_domain = "atlanta.com";
  r.to_domain = "biloxi.com";
  r.outcome = "answered";
  r.state = "terminated";
  r.final_status = 200;
  r.post_dial_delay_ns = 1'500'000'000;
  r.setup_time_ns = 4'000'000'000;
  r.duration_ns = 62'000'000'001;
  Media m;
  m.directions.push_back({"to_caller", "PCMU", 3100, 0, 0, 0.0012, 4.41, 0.25});
  // 3000 packets received and 100 lost make 3100 expected, hence the ratio 100.0 / 3100. The last
  // value is the silence ratio, and nullopt means there is none.
  m.directions.push_back({"to_callee", "PCMA", 3000, 100, 100.0 / 3100, 0.02, 3.2, std::nullopt});
  m.one_way_audio = false;
  m.mute_phases = {"pre_answer"};
  r.media = m;
  r.node_id = "node-a";
  return r;
}

TEST(ToJSONTest, AnsweredCallHasEveryField) {
  const std::string line = ToJSON(AnsweredCall());
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(line.back(), '\n');
  // The first line feed is also the last byte, so there is none inside the record.
  EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line per record";
  const Json j = Json::parse(line);
  EXPECT_EQ(j["call_id"], "a84b4c76e66710@pc33.atlanta.com");
  EXPECT_EQ(j["start"], "2023-11-14T22:13:20.250000000Z");
  EXPECT_EQ(j["src_ip"], "10.0.0.1");
  EXPECT_EQ(j["dst_ip"], "10.0.0.2");
  EXPECT_EQ(j["from_domain"], "atlanta.com");
  EXPECT_EQ(j["to_domain"], "biloxi.com");
  EXPECT_EQ(j["outcome"], "answered");
  EXPECT_EQ(j["state"], "terminated");
  EXPECT_EQ(j["final_status"], 200);
  // Nanosecond counts come out as seconds: 1'500'000'000 becomes 1.5.
  EXPECT_DOUBLE_EQ(j["post_dial_delay_seconds"].get<double>(), 1.5);
  EXPECT_DOUBLE_EQ(j["setup_time_seconds"].get<double>(), 4.0);
  EXPECT_DOUBLE_EQ(j["duration_seconds"].get<double>(), 62.000000001);
  ASSERT_EQ(j["media"].size(), 2u);
  const Json& back = j["media"][1];
  EXPECT_EQ(back["direction"], "to_callee");
  EXPECT_EQ(back["codec"], "PCMA");
  EXPECT_EQ(back["packets"], 3000);
  EXPECT_EQ(back["lost"], 100);
  EXPECT_DOUBLE_EQ(back["loss_ratio"].get<double>(), 100.0 / 3100);
  EXPECT_DOUBLE_EQ(back["jitter_seconds"].get<double>(), 0.02);
  EXPECT_DOUBLE_EQ(back["mos"].get<double>(), 3.2);
  EXPECT_FALSE(back.contains("silence_ratio")) << "nothing analysed in that direction";
  EXPECT_DOUBLE_EQ(j["media"][0]["silence_ratio"].get<double>(), 0.25);
  // This flag and mute_phases are set on Media but written at the top level, since "media" is the
  // array of directions.
  EXPECT_EQ(j["one_way_audio"], false);
  EXPECT_EQ(j["mute_phases"], Json::array({"pre_answer"}));
  // AnsweredCall does not set this one, and it is written even when false.
  EXPECT_EQ(j["no_media"], false);
  EXPECT_EQ(j["node_id"], "node-a");
}

TEST(ToJSONTest, MilestonesNotReachedAreAbsent) {
  CallRecord r = AnsweredCall();
  r.outcome = "failed";
  r.state = "failed";
  r.final_status = 486;
  r.setup_time_ns.reset();
  r.duration_ns.reset();
  // Takes one_way_audio and mute_phases with it, as both are part of Media.
  r.media.reset();
  const Json j = Json::parse(ToJSON(r));
  EXPECT_EQ(j["final_status"], 486);
  EXPECT_TRUE(j.contains("post_dial_delay_seconds"));
  for (const char* key :
       {"setup_time_seconds", "duration_seconds", "media", "one_way_audio", "mute_phases"}) {
    EXPECT_FALSE(j.contains(key)) << key;
  }
  // 0 means no final status, so the key is left out instead of written as 0.
  r.final_status = 0;
  EXPECT_FALSE(Json::parse(ToJSON(r)).contains("final_status"));
}

TEST(ToJSONTest, InvalidUTF8IsReplacedNotFatal) {
  CallRecord r = AnsweredCall();
  // Neither byte can occur in UTF-8, and both get a replacement character of their own. The cut
  // sequence below gets one.
  r.call_id = std::string("ab\xff\xfe", 4);
  r.from_domain = "caf\xc3";  // cut inside a two-byte sequence
  const Json j = Json::parse(ToJSON(r));
  EXPECT_EQ(j["call_id"], "ab\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(j["from_domain"], "caf\xEF\xBF\xBD");
}

TEST(ToJSONTest, QuotesAndControlsAreEscaped) {
  CallRecord r = AnsweredCall();
  r.call_id = "x\"y\\z\n";
  const std::string line = ToJSON(r);
  // The line feed in call_id is written as an escape, so the record stays on one line and parsing
  // restores the text.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  EXPECT_EQ(Json::parse(line)["call_id"], "x\"y\\z\n");
}

}  // namespace
}  // namespace tavrel::callrecords
