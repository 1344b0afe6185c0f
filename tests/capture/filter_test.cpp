/*
 * Checks how a Config becomes the BPF expression that capture runs with, and how bad settings are
 * refused. The expected expressions are compared as text and also compiled, and the IPv6 clauses
 * are run against single-frame pcap files, so both the wording and the effect are covered. Error
 * tests compare a fixed prefix, since the tail of the message comes from libpcap or the system.
 * The live tests here fail before any capture starts, so they need no capture rights.
 */
#include <gtest/gtest.h>

#include "capture/capture.h"
#include "support/packet_builder.h"
#include "support/pcap_writer.h"

namespace tavrel::capture {
namespace {

// The interface is filled in so that Validate gets past its empty-interface check and judges the
// filter instead. A range of 0, 0 means no RTP clause.
Config WithRange(std::string filter, uint16_t low, uint16_t high) {
  Config c;
  c.interface = "lo";
  c.bpf_filter = std::move(filter);
  c.rtp_port_range = {low, high};
  return c;
}

TEST(FilterTest, EffectiveFilterAddsAnActiveRTPRangeAndLaterUDPFragments) {
  const std::string def = "(" + std::string(kDefaultBPFFilter) + ")";
  // The low 13 bits of the IPv4 word at offset 6 are the fragment offset. Later fragments have a
  // non-zero offset and no UDP header, so no port test can match them, and this clause lets them
  // through by protocol number alone.
  const std::string frags = " or (ip[6:2] & 0x1fff != 0 and ip proto 17)";
  struct Case {
    Config cfg;
    std::string want;
  };
  // The range counts only when both ends are non-zero and low does not exceed high: 20000-10000
  // and 0-20000 add nothing, while 4000-4000 is a valid range of one port. A custom filter
  // replaces the default but still gets the range and fragment clauses.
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
    // Equal text alone would also pass if both sides held the same malformed expression.
    EXPECT_TRUE(ValidateFilter(c.want)) << c.want;
  }
  // The cases above are built from the constant and would follow any change to it, so its value is
  // spelled out here.
  EXPECT_EQ(kDefaultBPFFilter, "udp port 5060 or tcp port 5060 or udp port 5061 or tcp port 5061");
  EXPECT_EQ(EffectiveBPFFilter(WithRange("", 0, 0)),
            "(udp port 5060 or tcp port 5060 or udp port 5061 or tcp port 5061) or "
            "(ip[6:2] & 0x1fff != 0 and ip proto 17)");
}

// With IPv6 on, the filter also passes what port tests cannot see in IPv6: fragments of UDP and
// packets whose transport header follows extension headers. Checked by libpcap itself, on a
// file of frames read through the filter.
TEST(FilterTest, IPv6ClausesPassFragmentsAndExtensionHeaders) {
  Config v6 = WithRange("", 10000, 20000);
  v6.ipv6 = true;
  const std::string base = EffectiveBPFFilter(WithRange("", 10000, 20000));
  // ip6[6] is the next-header byte of the fixed 40-byte IPv6 header, and ip6[40] is the first byte
  // after it. 44 followed by 17 is a fragment of UDP; 0, 43 and 60 are hop-by-hop, routing and
  // destination options.
  EXPECT_EQ(EffectiveBPFFilter(v6),
            base +
                " or (ip6[6] == 44 and ip6[40] == 17) or (ip6[6] == 0 or ip6[6] == 43 or ip6[6] "
                "== 60)");
  EXPECT_TRUE(Validate(v6));

  const auto a = testsupport::IPv6Addr("2001:db8::1");
  const auto b = testsupport::IPv6Addr("2001:db8::2");
  const std::string text(3000, 's');  // the bytes body views
  const auto body = testsupport::BytesOf(text);
  // Source port 40000 lies outside every accepted port, so the destination port alone decides the
  // match; libpcap port tests look at both.
  auto udp = [&](uint16_t port, std::vector<testsupport::IPv6Extension> ext = {}) {
    return testsupport::WrapLink(
        packet::kLinkEthernet,
        testsupport::IPv6Datagram(testsupport::Fields6(a, b, 17, std::move(ext)),
                                  testsupport::UDPSegment6(a, b, 40000, port, body)),
        0x86DD);
  };
  // The first fragment does carry port 5060, yet the plain port test misses it because the next
  // header is 44 and not 17.
  const auto frags = testsupport::FragmentIPv6(
      testsupport::Fields6(a, b), testsupport::UDPSegment6(a, b, 5060, 5060, body), 1, 1400);
  struct Case {
    const char* name;
    testsupport::Frame frame;
    bool without, with;  // passes without and with IPv6 on
  };
  const std::vector<Case> cases = {
      {"plain UDP to 5060", udp(5060), true, true},
      {"plain UDP in the RTP range", udp(15000), true, true},
      {"UDP elsewhere", udp(9999), false, false},
      {"hop-by-hop then UDP", udp(5060, {{0, {}}}), false, true},
      {"destination options then UDP", udp(15000, {{60, {}}}), false, true},
      {"first fragment", testsupport::WrapLink(packet::kLinkEthernet, frags[0], 0x86DD), false,
       true},
      {"later fragment", testsupport::WrapLink(packet::kLinkEthernet, frags[1], 0x86DD), false,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::PcapWriter w;
    // One frame per file, so the packet count read back is exactly the filter's verdict, 1 or 0.
    w.Add(1, c.frame);
    const std::string path = testsupport::TempPath("filter6.pcap");
    w.WriteFile(path);
    for (const bool on : {false, true}) {
      Config cfg = WithRange("", 10000, 20000);
      cfg.ipv6 = on;
      auto src = NewFile(path, EffectiveBPFFilter(cfg));
      ASSERT_TRUE(src) << src.error().Text();
      size_t n = 0;
      ForEachPacket(**src, [&n](const packet::Packet&) { ++n; });
      EXPECT_EQ(n, (on ? c.with : c.without) ? 1u : 0u) << "ipv6 " << on;
    }
  }
}

TEST(FilterTest, ValidateReportsTheFirstProblem) {
  EXPECT_TRUE(Validate(WithRange("", 10000, 20000)));
  EXPECT_TRUE(Validate(WithRange("tcp port 5060", 0, 0)));

  // Both the interface and the filter are wrong here, which shows that the interface is checked
  // first.
  Config no_iface = WithRange("not a filter", 0, 0);
  no_iface.interface.clear();
  EXPECT_EQ(Validate(no_iface).error().Text(), "interface must not be empty");

  const auto bad = Validate(WithRange("udp port", 0, 0));
  ASSERT_FALSE(bad);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(bad.error().Text().rfind("set BPF filter \"udp port\": ", 0), 0u) << bad.error().Text();

  // A custom filter that only balances inside the parentheses added around it is refused in
  // its own words, with or without the range.
  for (const uint16_t low : {uint16_t{0}, uint16_t{10000}}) {
    // Wrapped, this becomes "(udp port 5060) or (udp)", which compiles; the raw text has to be
    // checked by itself. With low at 0 the range is inactive, with 10000 it is active.
    const auto unbalanced = Validate(WithRange("udp port 5060) or (udp", low, 20000));
    ASSERT_FALSE(unbalanced);
    EXPECT_EQ(unbalanced.error().Text().rfind("set BPF filter \"udp port 5060) or (udp\": ", 0), 0u)
        << unbalanced.error().Text();
  }
}

TEST(FilterTest, ValidateFilterQuotesTheExpression) {
  EXPECT_TRUE(ValidateFilter("udp portrange 10000-20000"));
  // The quote and the newline must come back escaped, which keeps the message on one line.
  const auto st = ValidateFilter("udp port \"x\"\n");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text().rfind(R"(set BPF filter "udp port \"x\"\n": )", 0), 0u)
      << st.error().Text();
}

TEST(FilterTest, NewLiveValidatesBeforeTouchingAnInterface) {
  Config c = WithRange("udp port", 0, 0);
  // This interface would fail to open as well, so getting the filter error proves the order of the
  // checks.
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
