#include <gtest/gtest.h>

#include "capture/capture.h"

namespace tavrel::capture {
namespace {

Config withRange(std::string filter, uint16_t low, uint16_t high) {
  Config c;
  c.Interface = "lo";
  c.BPFFilter = std::move(filter);
  c.RTPPortRange = {low, high};
  return c;
}

TEST(FilterTest, EffectiveFilterAddsAnActiveRTPRange) {
  const std::string def(kDefaultBPFFilter);
  struct Case {
    Config cfg;
    std::string want;
  };
  const std::vector<Case> cases = {
      {withRange("", 0, 0), def},
      {withRange("", 10000, 20000), "(" + def + ") or (udp portrange 10000-20000)"},
      {withRange("", 20000, 10000), def},
      {withRange("", 0, 20000), def},
      {withRange("", 10000, 0), def},
      {withRange("", 4000, 4000), "(" + def + ") or (udp portrange 4000-4000)"},
      {withRange("udp port 5080", 10000, 20000), "(udp port 5080) or (udp portrange 10000-20000)"},
      {withRange("udp port 5080", 0, 0), "udp port 5080"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EffectiveBPFFilter(c.cfg), c.want);
  }
  EXPECT_EQ(def, "udp port 5060 or tcp port 5060 or udp port 5061 or tcp port 5061");
}

TEST(FilterTest, ValidateReportsTheFirstProblem) {
  EXPECT_TRUE(Validate(withRange("", 10000, 20000)));
  EXPECT_TRUE(Validate(withRange("tcp port 5060", 0, 0)));

  Config noIface = withRange("not a filter", 0, 0);
  noIface.Interface.clear();
  EXPECT_EQ(Validate(noIface).error().text(), "interface must not be empty");

  const auto bad = Validate(withRange("udp port", 0, 0));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text().rfind("set BPF filter \"udp port\": ", 0), 0u) << bad.error().text();

  // A custom filter that only breaks once the range is added around it.
  const auto unbalanced = Validate(withRange("udp port 5060) or (udp", 10000, 20000));
  ASSERT_FALSE(unbalanced);
  EXPECT_EQ(unbalanced.error().text().rfind("set BPF filter \"udp port 5060) or (udp\": ", 0), 0u)
      << unbalanced.error().text();
}

TEST(FilterTest, ValidateFilterQuotesTheExpression) {
  EXPECT_TRUE(ValidateFilter("udp portrange 10000-20000"));
  const auto st = ValidateFilter("udp port \"x\"\n");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text().rfind(R"(set BPF filter "udp port \"x\"\n": )", 0), 0u)
      << st.error().text();
}

TEST(FilterTest, NewLiveValidatesBeforeTouchingAnInterface) {
  Config c = withRange("udp port", 0, 0);
  c.Interface = "no-such-if0";
  const auto src = NewLive(c);
  ASSERT_FALSE(src);
  EXPECT_EQ(src.error().text().rfind("set BPF filter \"udp port\": ", 0), 0u);
}

TEST(FilterTest, MissingInterfaceIsAnOpenError) {
  Config c;
  c.Interface = "no-such-if0";
  const auto src = NewLive(c);
  ASSERT_FALSE(src);
  // "No Such Device" with rights, the permission hint without them.
  EXPECT_EQ(src.error().text().rfind("open interface \"no-such-if0\": ", 0), 0u)
      << src.error().text();
}

}  // namespace
}  // namespace tavrel::capture
