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
    setSink([this](std::string_view l) { lines.emplace_back(l); });
    setLevel(kInfo);
  }
  void TearDown() override { setSink(nullptr); }
  std::vector<std::string> lines;
};

TEST_F(LogTest, LevelNamesAndParsing) {
  const struct {
    int level;
    const char* name;
  } names[] = {{-4, "DEBUG"}, {0, "INFO"}, {4, "WARN"},     {8, "ERROR"},   {2, "INFO+2"},
               {7, "WARN+3"}, {-2, "DEBUG+2"}, {-6, "DEBUG-2"}, {10, "ERROR+2"}};
  for (const auto& n : names) EXPECT_EQ(levelName(n.level), n.name);

  EXPECT_EQ(parseLevel("WARN"), kWarn);
  EXPECT_EQ(parseLevel("warn"), kWarn);
  EXPECT_EQ(parseLevel("Warn"), kWarn);
  EXPECT_EQ(parseLevel("info+2"), 2);
  EXPECT_EQ(parseLevel("ERROR-1"), 7);
  EXPECT_EQ(parseLevel("warning"), std::nullopt);
  EXPECT_EQ(parseLevel("info+"), std::nullopt);
  EXPECT_EQ(parseLevel("info+-2"), std::nullopt);
  EXPECT_EQ(parseLevel("debug-2"), -6);
  EXPECT_EQ(parseLevel(""), std::nullopt);
}

TEST_F(LogTest, JSONRecordKeepsKeyOrderAndEscapes) {
  useJSON();
  write(kWarn, "hello \"x\"",
        {{"b", std::string("line\nbreak\x01")},
         {"a", int64_t{-3}},
         {"ok", true},
         {"d", std::chrono::nanoseconds(1500)},
         {"err", Error("boom")}});
  ASSERT_EQ(lines.size(), 1u);
  const std::regex re(
      R"re(^\{"time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d*[1-9])?(Z|[+-]\d\d:\d\d)","level":"WARN","msg":"hello \\"x\\"","b":"line\\nbreak\\u0001","a":-3,"ok":true,"d":1500,"err":"boom"\}
$)re");
  EXPECT_TRUE(std::regex_match(lines[0], re)) << lines[0];
}

TEST_F(LogTest, DisabledLevelsWriteNothing) {
  useJSON();
  debug("hidden");
  setLevel(kDebug);
  debug("shown");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"level\":\"DEBUG\""), std::string::npos);
}

}  // namespace
}  // namespace tavrel::base::log
