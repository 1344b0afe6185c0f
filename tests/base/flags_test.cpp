/*
 * Pins down the command-line parser's grammar, error wording and usage text by running argument
 * lists through a small flag set and comparing the outcome exactly. The flag set hands out
 * pointers when flags are registered, and the tests read the parsed values through them after
 * Parse. A new Fixture is made for each Parse call, because values, leftover arguments and
 * captured output stay with the set.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

namespace tavrel::base {
namespace {

using namespace std::chrono_literals;

// A set like a small program's, with its output captured.
struct Fixture {
  // Declared first, since the member initialisers below register their flags on it. With
  // kContinue, Parse returns the error to the test.
  FlagSet fs{"prog", FlagSet::ErrorHandling::kContinue};
  std::string out;
  bool* verbose = fs.BoolFlag("v", false, "verbose");
  bool* promisc = fs.BoolFlag("promisc", true, "enable promiscuous mode");
  std::string* iface = fs.StringFlag("iface", "eth0", "network interface to sniff");
  // An empty default is left out of the usage text, as are the false of -v and the 0 of -n.
  std::string* empty = fs.StringFlag("empty", "", "nothing");
  int64_t* n = fs.IntFlag("n", 0, "count");
  // The back-quoted word replaces the type name in the usage heading and loses its quotes in the
  // text: "-port number", then "a number of things".
  uint64_t* port = fs.UintFlag("port", 5, "a `number` of things");
  std::chrono::nanoseconds* ttl = fs.DurationFlag("ttl", 2h, "TTL");

  Fixture() {
    // Appending keeps out right however many pieces the text is written in.
    fs.SetOutput([this](std::string_view s) { out += s; });
  }
};

// A one-letter switch has its text on the same line, after a tab. The other flags, -n included,
// put it on the next line after four blanks and a tab.
constexpr std::string_view kUsage =
    "Usage of prog:\n"
    "  -empty string\n"
    "    \tnothing\n"
    "  -iface string\n"
    "    \tnetwork interface to sniff (default \"eth0\")\n"
    "  -n int\n"
    "    \tcount\n"
    "  -port number\n"
    "    \ta number of things (default 5)\n"
    "  -promisc\n"
    "    \tenable promiscuous mode (default true)\n"
    "  -ttl duration\n"
    "    \tTTL (default 2h0m0s)\n"
    "  -v\tverbose\n";

TEST(FlagsTest, UsageTextInNameOrder) {
  Fixture f;
  f.fs.Usage();
  EXPECT_EQ(f.out, kUsage);
}

TEST(FlagsTest, ValuesInEveryForm) {
  Fixture f;
  // One dash or two are alike, and a value follows "=" or is the next argument, even one with a
  // dash: -0x1F gives -31. Parsing ends at rest, so the second -n is a plain argument and does not
  // overwrite that value.
  ASSERT_TRUE(f.fs.Parse({"-v", "--iface=lo", "-n", "-0x1F", "--port", "0b101", "-ttl=1h30m",
                          "-promisc=false", "rest", "-n", "7"}));
  EXPECT_TRUE(*f.verbose);
  EXPECT_FALSE(*f.promisc);
  EXPECT_EQ(*f.iface, "lo");
  EXPECT_EQ(*f.n, -31);
  EXPECT_EQ(*f.port, 5u);
  EXPECT_EQ(*f.ttl, 90min);
  EXPECT_EQ(f.fs.Args(), (std::vector<std::string>{"rest", "-n", "7"}));
  EXPECT_TRUE(f.fs.IsSet("iface"));
  EXPECT_FALSE(f.fs.IsSet("empty"));
  EXPECT_EQ(f.out, "");
}

TEST(FlagsTest, ParsingStops) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> rest;
  };
  // "--" ends the flags and is consumed. A lone "-" or a plain word ends them too, but stays as
  // the first argument.
  const std::vector<Case> cases = {
      {{"--", "-v"}, {"-v"}},
      {{"-", "-v"}, {"-", "-v"}},
      {{"x", "-v"}, {"x", "-v"}},
      {{"-v", "false"}, {"false"}},  // a switch never takes the next argument
      {{}, {}},
  };
  for (const auto& c : cases) {
    Fixture f;
    ASSERT_TRUE(f.fs.Parse(c.args));
    EXPECT_EQ(f.fs.Args(), c.rest);
  }
}

TEST(FlagsTest, ErrorLinesThenUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  // An unknown flag is named with one dash and without its value, so --nope=1 is reported as
  // -nope. 9223372036854775808 is 2^63 and 18446744073709551616 is 2^64, one past the largest
  // int64_t and uint64_t: well formed, so out of range and not a parse error. An unsigned flag
  // takes no sign, not even "+". In the last case the line feed is quoted by two rules, as \n by
  // the flag message and as \x0a by the duration message.
  const std::vector<Case> cases = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"---v"}, "bad flag syntax: ---v"},
      {{"-=v"}, "bad flag syntax: -=v"},
      {{"-iface"}, "flag needs an argument: -iface"},
      {{"-v=yes"}, "invalid boolean value \"yes\" for -v: parse error"},
      {{"-v="}, "invalid boolean value \"\" for -v: parse error"},
      {{"-n", "12a"}, "invalid value \"12a\" for flag -n: parse error"},
      {{"-n", "9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -n: value out of range"},
      {{"-port", "-1"}, "invalid value \"-1\" for flag -port: parse error"},
      {{"-port", "+1"}, "invalid value \"+1\" for flag -port: parse error"},
      {{"-port=18446744073709551616"},
       "invalid value \"18446744073709551616\" for flag -port: value out of range"},
      {{"-ttl", "5"}, "invalid value \"5\" for flag -ttl: time: missing unit in duration \"5\""},
      {{"-ttl", "5d"},
       "invalid value \"5d\" for flag -ttl: time: unknown unit \"d\" in duration \"5d\""},
      {{"-ttl", "x\n"}, "invalid value \"x\\n\" for flag -ttl: time: invalid duration \"x\\x0a\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Fixture f;
    const auto st = f.fs.Parse(c.args);
    ASSERT_FALSE(st);
    // Parse fails for a request for help as well, and this is how a caller tells the two apart.
    EXPECT_FALSE(FlagSet::HelpRequested(st.error()));
    EXPECT_EQ(st.error().Text(), c.line);
    EXPECT_EQ(f.out, c.line + "\n" + std::string(kUsage));
  }
}

TEST(FlagsTest, LeftoverArgumentsWhenNoneAreTaken) {
  struct Case {
    std::vector<std::string> args;
    std::string line;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {{"-v", "-iface", "lo"}, ""},
      {{"--"}, ""},
      {{"x"}, "unexpected argument \"x\""},
      {{"-iface", "lo", "eth1", "-v"}, "unexpected argument \"eth1\""},
      {{"-"}, "unexpected argument \"-\""},
      {{"-v", "false"}, "unexpected argument \"false\", a switch takes a value only as -v=false"},
      {{"-promisc", "0", "-iface", "lo"},
       "unexpected argument \"0\", a switch takes a value only as -promisc=0"},
      // No hint where the argument is no boolean, or does not follow a bare switch.
      {{"-v", "lo"}, "unexpected argument \"lo\""},
      {{"-v=true", "false"}, "unexpected argument \"false\""},
      {{"-iface", "lo", "true"}, "unexpected argument \"true\""},
      {{"-v", "--", "true"}, "unexpected argument \"true\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Fixture f;
    // Must come before Parse, which then reports the first leftover argument as an error.
    f.fs.SetArgsAllowed(false);
    const auto st = f.fs.Parse(c.args);
    if (c.line.empty()) {
      EXPECT_TRUE(st);
      EXPECT_TRUE(f.fs.Args().empty());
      EXPECT_EQ(f.out, "");
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_FALSE(FlagSet::HelpRequested(st.error()));
    EXPECT_EQ(st.error().Text(), c.line);
    EXPECT_EQ(f.out, c.line + "\n" + std::string(kUsage));
  }
  // Flags after the first leftover argument are not parsed.
  Fixture f;
  f.fs.SetArgsAllowed(false);
  EXPECT_FALSE(f.fs.Parse({"-promisc", "false", "-iface", "lo"}));
  // A bare -promisc means true, also its default. The false after it is the leftover that ends the
  // parse, so -iface is not reached.
  EXPECT_TRUE(*f.promisc);
  EXPECT_EQ(*f.iface, "eth0");
}

// The Fixture registers no help flag, so -h and -help are built in. A value after "=" makes no
// difference, and no error line precedes the usage.
TEST(FlagsTest, HelpPrintsUsageOnly) {
  for (const char* arg : {"-h", "-help", "--help", "-h=1"}) {
    Fixture f;
    const auto st = f.fs.Parse({arg});
    ASSERT_FALSE(st);
    EXPECT_TRUE(FlagSet::HelpRequested(st.error()));
    EXPECT_EQ(f.out, kUsage);
  }
}

TEST(FlagsTest, SwitchValues) {
  for (const char* t : {"1", "t", "T", "true", "TRUE", "True"}) {
    Fixture f;
    ASSERT_TRUE(f.fs.Parse({std::string("-v=") + t}));
    EXPECT_TRUE(*f.verbose) << t;
  }
  // Uses promisc, whose default is true, so that a value left unset shows as a failure. The loop
  // above uses verbose, which starts false, for the same reason.
  for (const char* v : {"0", "f", "F", "false", "FALSE", "False"}) {
    Fixture f;
    ASSERT_TRUE(f.fs.Parse({std::string("-promisc=") + v}));
    EXPECT_FALSE(*f.promisc) << v;
  }
  Fixture f;
  // Letter case matters: true, TRUE and True are accepted, other mixtures such as this one are
  // not.
  EXPECT_FALSE(f.fs.Parse({"-v=tRUE"}));
}

TEST(FlagsTest, IntegerSyntax) {
  struct Case {
    const char* text;
    bool ok;
    int64_t want;
  };
  // A leading 0 means octal: 017 is 1*8 + 7 = 15, and 08 fails because 8 is no octal digit. An
  // underscore may stand between digits or after a base prefix, so 0x_1f passes while 1__0, _1 and
  // 1_ fail. INT64_MIN must be accepted although its magnitude, 2^63, does not fit a positive
  // int64_t.
  const std::vector<Case> cases = {
      {"0", true, 0},
      {"-0", true, 0},
      {"+42", true, 42},
      {"0x1f", true, 31},
      {"0X1F", true, 31},
      {"0o17", true, 15},
      {"017", true, 15},
      {"0b101", true, 5},
      {"1_000", true, 1000},
      {"0x_1f", true, 31},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775807", true, INT64_MAX},
      {"", false, 0},
      {"-", false, 0},
      {"08", false, 0},
      {"0x", false, 0},
      {"0b2", false, 0},
      {"1__0", false, 0},
      {"_1", false, 0},
      {"1_", false, 0},
      {" 1", false, 0},
      {"1e3", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Fixture f;
    // The text goes in as an argument of its own, so an empty one or a lone "-" has to reach the
    // integer parser as the value of -n.
    const auto st = f.fs.Parse({"-n", c.text});
    EXPECT_EQ(st.has_value(), c.ok) << f.out;
    if (c.ok) {
      EXPECT_EQ(*f.n, c.want);
    }
  }
}

TEST(FlagsTest, DurationSyntax) {
  struct Case {
    const char* text;
    bool ok;
    std::chrono::nanoseconds want;
  };
  // Zero needs no unit, other numbers do. Digits may be missing on one side of the point (.5s,
  // 1.s) but not on both (.s). A sign covers the whole duration. The longest value is INT64_MAX
  // nanoseconds, and one nanosecond more is refused instead of wrapping round.
  const std::vector<Case> cases = {
      {"0", true, 0ns},
      {"+0", true, 0ns},
      {"90m", true, 90min},
      {"1h30m", true, 90min},
      {"1.5s", true, 1500ms},
      {".5s", true, 500ms},
      {"1.s", true, 1s},
      {"2h45m10.5s", true, 2h + 45min + 10500ms},
      {"100us", true, 100us},
      {"100\xC2\xB5s", true, 100us},
      {"7ns", true, 7ns},
      {"-1.5h", true, -90min},
      {"2562047h47m16.854775807s", true, std::chrono::nanoseconds(INT64_MAX)},
      {"2562047h47m16.854775808s", false, 0ns},
      {"", false, 0ns},
      {"1", false, 0ns},
      {".s", false, 0ns},
      {"1d", false, 0ns},
      {"-", false, 0ns},
      {"1h 2m", false, 0ns},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto d = ParseGoDuration(c.text);
    EXPECT_EQ(d.has_value(), c.ok);
    // d is tested again so that a case that fails to parse is reported by the check above and its
    // empty result is not dereferenced.
    if (c.ok && d) {
      EXPECT_EQ(*d, c.want);
    }
  }
}

TEST(FlagsTest, UsageRules) {
  // With an empty program name the heading is just "Usage:".
  FlagSet fs("", FlagSet::ErrorHandling::kContinue);
  std::string out;
  fs.SetOutput([&](std::string_view s) { out += s; });
  std::string text;
  // A line break in the usage text is followed by the same indent, and a string default is shown
  // quoted with its escapes.
  fs.StringVar(&text, "q", "a \"b\"\n", "multi\nline");
  std::chrono::nanoseconds d{};
  fs.DurationVar(&d, "zero", 0ns, "no default shown");
  bool on = false;
  fs.BoolVar(&on, "x", true, "one letter");
  fs.Usage();
  EXPECT_EQ(out,
            "Usage:\n"
            "  -q string\n"
            "    \tmulti\n"
            "    \tline (default \"a \\\"b\\\"\\n\")\n"
            "  -x\tone letter (default true)\n"
            "  -zero duration\n"
            "    \tno default shown\n");
}

}  // namespace
}  // namespace tavrel::base
