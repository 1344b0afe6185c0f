/*
 * Captures log lines through a replacement sink and checks level names, level parsing, the JSON
 * layout and filtering by level. Sink and level are set through free functions and outlive a test,
 * so SetUp sets both again. TearDown removes the sink, whose callback points into the fixture.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace tavrel::base::log {
namespace {

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetSink([this](std::string_view l) { lines_.emplace_back(l); });
    SetLevel(kInfo);
  }
  void TearDown() override { SetSink(nullptr); }
  std::vector<std::string> lines_;
};

TEST_F(LogTest, LevelNamesAndParsing) {
  // A level without a name is an offset from the nearest name below it, so 7 is WARN+3. Below
  // DEBUG the offset turns negative: -6 is DEBUG-2.
  const struct {
    int level;
    const char* name;
  } names[] = {{-4, "DEBUG"}, {0, "INFO"},     {4, "WARN"},     {8, "ERROR"},   {2, "INFO+2"},
               {7, "WARN+3"}, {-2, "DEBUG+2"}, {-6, "DEBUG-2"}, {10, "ERROR+2"}};
  for (const auto& n : names) EXPECT_EQ(LevelName(n.level), n.name);

  EXPECT_EQ(ParseLevel("WARN"), kWarn);
  EXPECT_EQ(ParseLevel("warn"), kWarn);
  EXPECT_EQ(ParseLevel("Warn"), kWarn);
  EXPECT_EQ(ParseLevel("info+2"), 2);
  EXPECT_EQ(ParseLevel("ERROR-1"), 7);
  EXPECT_EQ(ParseLevel("warning"), std::nullopt);
  EXPECT_EQ(ParseLevel("info+"), std::nullopt);
  EXPECT_EQ(ParseLevel("info+-2"), std::nullopt);
  EXPECT_EQ(ParseLevel("debug-2"), -6);
  EXPECT_EQ(ParseLevel(""), std::nullopt);
}

TEST_F(LogTest, JSONRecordKeepsKeyOrderAndEscapes) {
  UseJSON();
  Write(kWarn, "hello \"x\"",
        {{"b", std::string("line\nbreak\x01")},
         {"a", int64_t{-3}},
         {"ok", true},
         {"d", std::chrono::nanoseconds(1500)},
         {"err", base::Error("boom")}});
  ASSERT_EQ(lines_.size(), 1u);
  // The time varies, hence a pattern. A duration is written as its nanosecond count, and the line
  // break inside the raw string requires the record to end in a line feed.
  const std::regex re(
      R"re(^\{"time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d*[1-9])?(Z|[+-]\d\d:\d\d)","level":"WARN","msg":"hello \\"x\\"","b":"line\\nbreak\\u0001","a":-3,"ok":true,"d":1500,"err":"boom"\}
$)re");
  EXPECT_TRUE(std::regex_match(lines_[0], re)) << lines_[0];
}

TEST_F(LogTest, DisabledLevelsWriteNothing) {
  UseJSON();
  Debug("hidden");
  SetLevel(kDebug);
  Debug("shown");
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find("\"level\":\"DEBUG\""), std::string::npos);
}

}  // namespace
}  // namespace tavrel::base::log
