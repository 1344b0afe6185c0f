/*
 * Checks that IPv6 literals are parsed strictly and that addresses are written in one canonical
 * form, so that different spellings of an address give the same text.
 */
#include "base/ip_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrel::base {
namespace {

std::string Canonical(std::string_view literal) {
  const auto a = ParseIPv6(literal);
  if (!a) return "unparsed";
  IPTextBuffer buf;
  // Copied into a string, because buf ends with this function.
  return std::string(FormatIPv6(*a, buf));
}

// The examples of RFC 5952 section 4 and the forms met in SIP traffic, worked out by hand.
TEST(IPTextTest, IPv6IsWrittenInRFC5952Form) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2001:db8:0:0:0:0:2:1", "2001:db8::2:1"},
      {"2001:0db8:0000:0000:0000:0000:0002:0001", "2001:db8::2:1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},           // the longest run
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // the first of equal runs
      {"2001:DB8::ABCD", "2001:db8::abcd"},
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"fe80:0:0:0:21a:a0ff:fe07:32e0", "fe80::21a:a0ff:fe07:32e0"},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      {"::ffff:192.0.2.1", "192.0.2.1"},  // IPv4-mapped: the IPv4 endpoint
      {"::ffff:c000:201", "192.0.2.1"},
      {"::192.0.2.1", "::c000:201"},  // IPv4-compatible is no mapped address
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Canonical(in), want) << in;
}

TEST(IPTextTest, ParseIPv6RefusesAnythingButABareLiteral) {
  // The length 4 keeps the zero byte in the string, which a plain literal would lose, so the
  // parser must not stop at it.
  const std::vector<std::string> bad = {
      "",        "[::1]",     "fe80::1%eth0",          "192.0.2.1",         "1:2:3:4:5:6:7:8:9",
      "1::2::3", "::1:5060x", std::string("::1\0", 4), std::string(60, '1')};
  for (const std::string& b : bad) EXPECT_FALSE(ParseIPv6(b)) << b;
}

TEST(IPTextTest, IPv4IsDottedDecimal) {
  IPTextBuffer buf;
  EXPECT_EQ(FormatIPv4(0, buf), "0.0.0.0");
  EXPECT_EQ(FormatIPv4(0xFFFFFFFF, buf), "255.255.255.255");
  // The highest byte comes first: 0A, 00, 64, 09 are 10, 0, 100, 9.
  EXPECT_EQ(FormatIPv4(0x0A006409, buf), "10.0.100.9");
  const auto mapped = ParseIPv6("::ffff:10.1.2.3");
  ASSERT_TRUE(mapped);
  EXPECT_TRUE(IsIPv4Mapped(*mapped));
  EXPECT_EQ(MappedIPv4(*mapped), 0x0A010203u);
  // Without the ffff group in front, the same kind of dotted tail is not a mapped address.
  EXPECT_FALSE(IsIPv4Mapped(*ParseIPv6("::10.1.2.3")));
}

}  // namespace
}  // namespace tavrel::base
