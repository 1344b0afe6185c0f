#include "normalize/normalize.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrel::normalize {
namespace {

struct Case {
  std::string in;
  std::string want;
};

TEST(NormalizeHost, Table) {
  const std::vector<Case> cases = {
      {"", ""},
      // IP literals to canonical text.
      {"192.0.2.10", "192.0.2.10"},
      {"0.0.0.0", "0.0.0.0"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"::ffff:192.0.2.1", "192.0.2.1"},
      {"::FFFF:c000:0201", "192.0.2.1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // first of two equal runs
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {"0:0:0:0:0:0:0:0", "::"},
      {"::1", "::1"},
      {"::1.2.3.4", "::102:304"},
      {"fe80::0001:0000", "fe80::1:0"},
      // SIP's bracketed IPv6 hosts lose their brackets.
      {"[2001:DB8::1]", "2001:db8::1"},
      {"[::ffff:10.0.0.1]", "10.0.0.1"},
      // Not literals: leading zeros, zones, ports.
      {"192.168.001.1", "001.1"},
      {"fe80::1%eth0", "fe80:"},  // not a literal: cut at the last colon
      // Host names to registered domains.
      {"pbx.example.com", "example.com"},
      {"a.b.example.co.uk", "example.co.uk"},
      {"example.com", "example.com"},
      {"localhost", "localhost"},
      {"example.com.", "com."},
      {".example.com", "example.com"},
      {"a..example.com", "example.com"},
      {"pbx.example.com:5060", "example.com"},
      {"PBX.EXAMPLE.COM", "EXAMPLE.COM"},
      {"a.b.EXAMPLE.CO.UK", "CO.UK"},
      {"x.blogspot.com", "x.blogspot.com"},  // private section rule
      {"a.b.c.ck", "b.c.ck"},                // wildcard *.ck
      {"a.www.ck", "www.ck"},                // exception !www.ck
      {"com", "com"},
      {":5060", ":5060"},
  };
  for (const auto& c : cases) EXPECT_EQ(Host(c.in), c.want) << "Host(" << c.in << ")";
}

TEST(NormalizeHost, HostileTextStillYieldsALabel) {
  const std::string long_name = std::string(300, 'a') + ".example.com";
  EXPECT_EQ(Host(long_name), "example.com");
  EXPECT_EQ(Host(std::string("a\0b.example.com", 15)), "example.com");
  EXPECT_EQ(Host("\xff\xfe.example.com"), "example.com");
  EXPECT_EQ(Host("[]"), "[]");
  EXPECT_EQ(Host("["), "[");
}

}  // namespace
}  // namespace tavrel::normalize
