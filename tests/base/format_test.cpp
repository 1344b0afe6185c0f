/*
 * Compares string quoting, duration text and UTF-8 repair with fixed expected strings.
 */
#include "base/format.h"

#include <gtest/gtest.h>

namespace tavrel::base {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(FormatTest, Quote) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"eth0", "\"eth0\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xff", "\"\\xff\""},
      {"\xc2\xa0", "\"\\u00a0\""},
      {"\xe2\x80\x94", "\"\xe2\x80\x94\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(FormatTest, Duration) {
  // From one second up, zero parts after the first unit are kept (2h0m0s). Below that, one unit
  // with a fraction is used: 1500 ns is 1.5µs.
  const struct {
    nanoseconds in;
    const char* want;
  } cases[] = {
      {nanoseconds(0), "0s"},      {hours(2), "2h0m0s"},         {minutes(90), "1h30m0s"},
      {seconds(90), "1m30s"},      {milliseconds(500), "500ms"}, {nanoseconds(1500), "1.5µs"},
      {nanoseconds(999), "999ns"}, {milliseconds(1500), "1.5s"}, {-seconds(1), "-1s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.in), c.want);
}

TEST(FormatTest, InvalidUTF8IsReplaced) {
  EXPECT_TRUE(ValidUTF8("caf\xc3\xa9"));
  EXPECT_FALSE(ValidUTF8("ab\xc3"));
  EXPECT_FALSE(ValidUTF8("\xed\xa0\x80"));  // a surrogate
  // The bad byte becomes U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(ToValidUTF8("a\xffz"), "a\xef\xbf\xbdz");
  EXPECT_EQ(ToValidUTF8("ok"), "ok");
}

}  // namespace
}  // namespace tavrel::base
