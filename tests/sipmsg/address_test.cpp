/*
 * Checks address parsing at three levels by running tables of input text against expected results.
 * URI text goes through ParseURI into URIParts and then through AssignSIPAddr into a SIPAddr, a
 * header value goes through ParseNameAddr first, and Via values are reached by parsing a whole
 * message. Both parse functions return null on success and an error otherwise, which is why
 * results are compared with nullptr. Where later checks depend on a successful parse, the tests
 * use ASSERT, so a failed parse ends the test there.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "address.h"
#include "sipmsg/message.h"

namespace tavrel::sipmsg {
namespace {

TEST(AddressTest, CanonicalURIText) {
  struct Case {
    std::string in;
    SIPAddr want;  // display_name unused
  };
  // The canonical text lower-cases the scheme but leaves user and host as written. Parts that
  // carry nothing disappear: port 0, an empty user before "@", an empty password, an empty
  // parameter between two semicolons, and the "=" of "x=". A password stays in the text but is
  // kept out of the user field, as "alice:secret" shows.
  const std::vector<Case> cases = {
      {"sip:alice@atlanta.example.com",
       {"", "alice", "atlanta.example.com", 0, "sip:alice@atlanta.example.com"}},
      {"SIP:Bob@Biloxi.Example.COM",
       {"", "Bob", "Biloxi.Example.COM", 0, "sip:Bob@Biloxi.Example.COM"}},
      {"sips:alice:secret@h.example:5061;transport=tls;lr?subject=hi&priority=urgent",
       {"", "alice", "h.example", 5061,
        "sips:alice:secret@h.example:5061;transport=tls;lr?subject=hi&priority=urgent"}},
      {"sip:h.example:0", {"", "", "h.example", 0, "sip:h.example"}},
      {"sip:@h.example", {"", "", "h.example", 0, "sip:h.example"}},
      {"sip:alice:@h.example", {"", "alice", "h.example", 0, "sip:alice@h.example"}},
      {"sip:[2001:db8::1]:5062", {"", "", "[2001:db8::1]", 5062, "sip:[2001:db8::1]:5062"}},
      {"sip:u@[::1];maddr=x", {"", "u", "[::1]", 0, "sip:u@[::1];maddr=x"}},
      {"sip:alice;day=tuesday@h.example",
       {"", "alice;day=tuesday", "h.example", 0, "sip:alice;day=tuesday@h.example"}},
      {"sip:h.example;;lr;x=;y=1", {"", "", "h.example", 0, "sip:h.example;lr;x;y=1"}},
      {"tel:+1-555-1234;phone-context=example.com",
       {"", "", "+1-555-1234", 0, "tel:+1-555-1234;phone-context=example.com"}},
  };
  SIPAddr got;  // reused: each case must overwrite every field the one before set
  for (const Case& c : cases) {
    URIParts uri;
    ASSERT_EQ(ParseURI(c.in, uri), nullptr) << c.in;
    AssignSIPAddr(got, "", uri);
    EXPECT_EQ(got, c.want) << c.in;
  }
}

TEST(AddressTest, BadURIs) {
  // 65536 is one above the largest 16-bit port. "*" is refused here although ParseNameAddr takes
  // it as a wildcard in DisplayNamesAndParams, so the wildcard has to be handled outside ParseURI.
  for (const char* in : {"", "*", "alice@h.example", "1sip:h", "sip:", "sip:u@", "sip:h:65536",
                         "sip:h:", "sip:[::1", "sip:[::1]x", "sip:a b@h", "sip:h:12a"}) {
    URIParts uri;
    EXPECT_NE(ParseURI(in, uri), nullptr) << in;
  }
}

// IPv6 phones write their host without brackets. Accepted (with the option only) when the
// whole text is one address, or eight full groups and a port; refused when a port could as
// well be the address's last group, and everything that is no address.
TEST(AddressTest, BareIPv6Hosts) {
  struct Case {
    std::string in;
    std::string host;  // empty: refused
    int64_t port;
  };
  // In the second case eight groups are complete before ":5060", so the ninth part can be read as
  // a port. In "fe80::1:5060" the "::" leaves room for more groups, so the same digits become part
  // of the host and the port stays 0.
  const std::vector<Case> cases = {
      {"sip:9876@fe80:0:0:0:21a:a0ff:fe07:32e0", "fe80:0:0:0:21a:a0ff:fe07:32e0", 0},
      {"sip:9876@fe80:0:0:0:21a:a0ff:fe07:32e0:5060", "fe80:0:0:0:21a:a0ff:fe07:32e0", 5060},
      {"sip:u@2001:db8::1;transport=udp", "2001:db8::1", 0},
      {"sip:u@fe80::1:5060", "fe80::1:5060", 0},  // one address: no port
      {"sip:u@::ffff:10.0.0.1", "::ffff:10.0.0.1", 0},
      {"sip:u@fe80::1::5060", "", 0},            // no address, with or without a port
      {"sip:u@2001:db8::1:2:3:4:5:6:7", "", 0},  // nine groups with "::"
      {"sip:u@fe80:0:0:0:21a:a0ff:fe07:32e0:99999", "", 0},
      {"sip:u@fe80:0:0:0:21a:a0ff:fe07:g:5060", "", 0},
      {"sip:u@example.com:5060", "example.com", 5060},  // unchanged
  };
  for (const Case& c : cases) {
    URIParts uri;
    const char* err = ParseURI(c.in, uri, true);
    if (c.host.empty()) {
      EXPECT_NE(err, nullptr) << c.in;
      continue;
    }
    ASSERT_EQ(err, nullptr) << c.in;
    EXPECT_EQ(uri.host, c.host) << c.in;
    EXPECT_EQ(uri.port, c.port) << c.in;
    // Hosts with a colon are the IPv6 ones, and they must fail again when the option is left at
    // its default. The example.com case is left out because it is valid either way.
    if (c.host.find(':') != std::string::npos) {
      URIParts strict;
      EXPECT_NE(ParseURI(c.in, strict), nullptr) << "accepted without the option: " << c.in;
    }
  }
}

TEST(AddressTest, DisplayNamesAndParams) {
  struct Case {
    std::string in;
    std::string display;
    std::string uri;
    std::vector<std::pair<std::string, std::string>> params;
  };
  // Quotes around a display name are removed but its backslash escapes stay; an unquoted name
  // loses its outer spaces and keeps the inner ones. Parameters inside the angle brackets belong
  // to the URI and those after them to the header. Without brackets, as in "sip:e@h;tag=z", they
  // go to the header.
  const std::vector<Case> cases = {
      {"\"Alice \\\"A\\\" Liddell\" <sip:a@h>;tag=1",
       "Alice \\\"A\\\" Liddell",
       "sip:a@h",
       {{"tag", "1"}}},
      {"  Bob   Smith  <sip:b@h> ; tag = x ; lr",
       "Bob   Smith",
       "sip:b@h",
       {{"tag", "x"}, {"lr", ""}}},
      {"\"\"<sip:c@h>", "", "sip:c@h", {}},
      {"<sip:d@h;transport=tcp>;expires=\"60; x\"",
       "",
       "sip:d@h;transport=tcp",
       {{"expires", "60; x"}}},
      {"sip:e@h;tag=z", "", "sip:e@h", {{"tag", "z"}}},
      {"*", "", "*", {}},
  };
  for (const Case& c : cases) {
    NameAddr na;
    ASSERT_EQ(ParseNameAddr(c.in, na), nullptr) << c.in;
    EXPECT_EQ(na.display_name, c.display) << c.in;
    SIPAddr addr;
    AssignSIPAddr(addr, na.display_name, na.uri);
    EXPECT_EQ(addr.uri, c.uri) << c.in;
    std::vector<std::pair<std::string, std::string>> got;
    // Flattened into string pairs so that one comparison covers names, values, count and order.
    for (const HeaderParam& p : na.params) got.emplace_back(p.name, p.value);
    EXPECT_EQ(got, c.params) << c.in;
  }
}

TEST(AddressTest, HeaderTagTakesFirstExactMatch) {
  // "Tag" differs in case and "tags" in length, so neither may match; of the two exact entries the
  // earlier one wins.
  const std::vector<HeaderParam> params = {{"Tag", "a"}, {"tags", "b"}, {"tag", "c"}, {"tag", "d"}};
  EXPECT_EQ(HeaderTag(params), "c");
  // The span covers just the first two entries, neither of which matches, and the result is then
  // empty.
  EXPECT_EQ(HeaderTag(std::span<const HeaderParam>(params.data(), 2)), "");
}

TEST(AddressTest, ViaCanonicalText) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  };
  // Spaces around "/", ":", ";" and "=" vanish, port 0 is dropped, and the protocol keeps its
  // case. Quotes stay around values with a space or a tab and go from "plain" and "p,q". A comma
  // outside quotes starts a new Via value.
  const std::vector<Case> cases = {
      {"SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK1;rport",
       {"SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK1;rport"}},
      {"SIP / 2.0 / TCP  h.example : 5070 ; branch = z9 ; received=1.2.3.4",
       {"SIP/2.0/TCP h.example:5070;branch=z9;received=1.2.3.4"}},
      {"sip/2.0/udp h.example:0;branch=1", {"sip/2.0/udp h.example;branch=1"}},
      {"SIP/2.0/TLS [2001:db8::1]:5061;branch=x", {"SIP/2.0/TLS [2001:db8::1]:5061;branch=x"}},
      {"SIP/2.0/UDP h;x=\"a b\";y=\"plain\";z=\"tab\there\";rport=",
       {"SIP/2.0/UDP h;x=\"a b\";y=plain;z=\"tab\there\";rport"}},
      {"SIP/2.0/UDP a;branch=1 , SIP/2.0/UDP b:5070;x=\"p,q\"",
       {"SIP/2.0/UDP a;branch=1", "SIP/2.0/UDP b:5070;x=p,q"}},
  };
  for (const Case& c : cases) {
    // The smallest message that carries a Via line, so a failure here points at the Via value and
    // not at its surroundings.
    auto m = Parse("OPTIONS sip:h SIP/2.0\r\nVia: " + c.in + "\r\n\r\n");
    ASSERT_TRUE(m.has_value()) << c.in << ": " << m.error().Text();
    EXPECT_EQ(m->via, c.want) << c.in;
  }
}

}  // namespace
}  // namespace tavrel::sipmsg
