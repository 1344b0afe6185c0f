#include <gtest/gtest.h>

#include "capture/capture.h"

namespace tavrel::capture {
namespace {

Config WithRange(std::string filter, uint16_t low, uint16_t high) {
  Config c;
  c.interface = "lo";
  c.bpf_filter = std::move(filter);
  c.rtp_port_range = {low, high};
  return c;
}

TEST(FilterTest, EffectiveFilterAddsAnActiveRTPRangeAndLaterUDPFragments) {
  const std::string def = "(" + std::string(kDefaultBPFFilter) + ")";
  const std::string frags = " or (ip[6:2] & 0x1fff != 0 and ip proto 17)";
  struct Case {
    Config cfg;
    std::string want;
  };
  const std::vector<Case> cases = {
      {WithRange("", 0, 0), def + frags},
      {WithRange("", 10000, 20000), def + " or (udp portrange 10000-20000)" + frags},
      {WithRange("", 20000, 10000), def + frags},
      {WithRange("", 0, 20000), def + frags},
      {WithRange("", 10000, 0), def + frags},
      {WithRange("", 4000, 4000), def + " or (udp portrange 4000-4000)" + frags},
      {WithRange("udp port 5080", 10000, 20000),
       "(udp port 5080) or (udp portrange 10000-20000)" + frags},
      {WithRange("udp port 5080", 0, 0), "(udp port 5080)" + frags},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EffectiveBPFFilter(c.cfg), c.want);
    EXPECT_TRUE(ValidateFilter(c.want)) << c.want;
  }
  EXPECT_EQ(kDefaultBPFFilter, "udp port 5060 or tcp port 5060 or udp port 5061 or tcp port 5061");
  EXPECT_EQ(EffectiveBPFFilter(WithRange("", 0, 0)),
            "(udp port 5060 or tcp port 5060 or udp port 5061 or tcp port 5061) or "
            "(ip[6:2] & 0x1fff != 0 and ip proto 17)");
}

TEST(FilterTest, ValidateReportsTheFirstProblem) {
  EXPECT_TRUE(Validate(WithRange("", 10000, 20000)));
  EXPECT_TRUE(Validate(WithRange("tcp port 5060", 0, 0)));

  Config no_iface = WithRange("not a filter", 0, 0);
  no_iface.interface.clear();
  EXPECT_EQ(Validate(no_iface).error().Text(), "interface must not be empty");

  const auto bad = Validate(WithRange("udp port", 0, 0));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text().rfind("set BPF filter \"udp port\": ", 0), 0u) << bad.error().Text();

  // A custom filter that only balances inside the parentheses added around it is refused in
  // its own words, with or without the range.
  for (const uint16_t low : {uint16_t{0}, uint16_t{10000}}) {
    const auto unbalanced = Validate(WithRange("udp port 5060) or (udp", low, 20000));
    ASSERT_FALSE(unbalanced);
    EXPECT_EQ(unbalanced.error().Text().rfind("set BPF filter \"udp port 5060) or (udp\": ", 0), 0u)
        << unbalanced.error().Text();
  }
}

TEST(FilterTest, ValidateFilterQuotesTheExpression) {
  EXPECT_TRUE(ValidateFilter("udp portrange 10000-20000"));
  const auto st = ValidateFilter("udp port \"x\"\n");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text().rfind(R"(set BPF filter "udp port \"x\"\n": )", 0), 0u)
      << st.error().Text();
}

TEST(FilterTest, NewLiveValidatesBeforeTouchingAnInterface) {
  Config c = WithRange("udp port", 0, 0);
  c.interface = "no-such-if0";
  const auto src = NewLive(c);
  ASSERT_FALSE(src);
  EXPECT_EQ(src.error().Text().rfind("set BPF filter \"udp port\": ", 0), 0u);
}

TEST(FilterTest, MissingInterfaceIsAnOpenError) {
  Config c;
  c.interface = "no-such-if0";
  const auto src = NewLive(c);
  ASSERT_FALSE(src);
  // "No Such Device" with rights, the permission hint without them.
  EXPECT_EQ(src.error().Text().rfind("open interface \"no-such-if0\": ", 0), 0u)
      << src.error().Text();
}

}  // namespace
}  // namespace tavrel::capture
