/*
 * Checks the whole-message parser: text goes into Parse, which gives either a Message or an error
 * whose text starts with "parse SIP: ". Many inputs are built with Request, and tests that expect
 * success mostly go through MustParse. A Message holds typed fields, such as from or via, next to
 * the list of raw headers, and the tests pin down where the two differ, for instance on folded
 * lines and comma-separated lists. Tables cover odd input that must be accepted and broken input
 * that must be refused; the last tests cover ownership of the data, truncation and random damage.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "sip_samples.h"
#include "sipmsg/message.h"

namespace tavrel::sipmsg {
namespace {

// Records a failure with the error and the input, then returns an empty Message so that the caller
// can go on without touching a missing result. ASSERT can't be used here, as it needs a function
// that returns void.
Message MustParse(std::string_view data) {
  auto m = Parse(data);
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().Text()) << "\n" << data;
  return m ? std::move(*m) : Message{};
}

// A request with the given header lines and no body.
std::string Request(std::string_view headers,
                    std::string_view start_line = "INVITE sip:bob@b.example SIP/2.0") {
  // Each header line passed in must bring its own CRLF; the CRLF added at the end is the empty
  // line that closes the header block. A body can be appended to the result: "X: y\r\n" becomes
  // the start line, "X: y", an empty line, and then whatever follows.
  return std::string(start_line) + "\r\n" + std::string(headers) + "\r\n";
}

TEST(ParseTest, TypicalInvite) {
  const std::string data = samples::Invite();
  const Message m = MustParse(data);
  EXPECT_EQ(m.kind, kKindRequest);
  EXPECT_EQ(m.method, "INVITE");
  // The fields of the other kind of message keep neutral values: a request has status 0 and no
  // reason phrase, and a response has an empty method.
  EXPECT_EQ(m.status_code, 0);
  EXPECT_EQ(m.reason_phrase, "");
  EXPECT_EQ(m.call_id, "a84b4c76e66710@pc33.atlanta.example.com");
  EXPECT_EQ(m.from, (SIPAddr{"Alice Liddell", "alice", "atlanta.example.com", 0,
                             "sip:alice@atlanta.example.com"}));
  EXPECT_EQ(m.from_tag, "1928301774");
  EXPECT_EQ(m.to, (SIPAddr{"Bob", "bob", "biloxi.example.com", 0, "sip:bob@biloxi.example.com"}));
  EXPECT_EQ(m.to_tag, "");
  ASSERT_EQ(m.contact.size(), 1u);
  // The transport parameter stays in the URI text, while user, host and port are also given
  // separately.
  EXPECT_EQ(m.contact[0],
            (SIPAddr{"", "alice", "192.0.2.10", 5060, "sip:alice@192.0.2.10:5060;transport=udp"}));
  EXPECT_EQ(m.via, std::vector<std::string>{
                       "SIP/2.0/UDP pc33.atlanta.example.com:5060;branch=z9hG4bK776asdhds;rport"});
  EXPECT_EQ(m.cseq_num, 314159u);
  EXPECT_EQ(m.cseq_method, "INVITE");
  EXPECT_EQ(m.user_agent, "Example Phone 1.2.3");
  EXPECT_EQ(m.content_type, "application/sdp");
  // The body starts right after the empty line, four bytes past the start of the first CRLF CRLF.
  EXPECT_EQ(m.body, data.substr(data.find("\r\n\r\n") + 4));
  EXPECT_TRUE(m.reasons.empty());
  EXPECT_EQ(m.headers.size(), 12u);
  // Raw headers are looked up by lower-case name and give one value per line; the commas inside a
  // line are not split.
  EXPECT_EQ(m.headers.Values("allow"),
            std::vector<std::string_view>{"INVITE, ACK, CANCEL, OPTIONS, BYE, REFER, NOTIFY"});
  EXPECT_EQ(m.headers.Values("content-length").size(), 1u);
}

TEST(ParseTest, ResponseWithoutBody) {
  const Message m = MustParse(samples::OKNoBody());
  EXPECT_EQ(m.kind, kKindResponse);
  EXPECT_EQ(m.method, "");
  EXPECT_EQ(m.status_code, 200);
  EXPECT_EQ(m.reason_phrase, "OK");
  EXPECT_EQ(m.to_tag, "a6c85cf");
  EXPECT_EQ(m.cseq_num, 231u);
  EXPECT_EQ(m.cseq_method, "BYE");
  EXPECT_EQ(m.via, std::vector<std::string>{"SIP/2.0/UDP pc33.atlanta.example.com:5060;"
                                            "branch=z9hG4bKnashds7;received=192.0.2.10"});
  EXPECT_TRUE(m.body.empty());
}

TEST(ParseTest, StatusLines) {
  struct Case {
    std::string line;
    int64_t code;
    std::string reason;
  };
  // A space must follow the code even when the reason is empty; RejectedMessages has the same line
  // without it. Spaces inside the reason are kept, leading zeros don't matter ("007" gives 7), and
  // 65535 is the largest code accepted.
  const std::vector<Case> cases = {
      {"SIP/2.0 183 Session Progress", 183, "Session Progress"},
      {"SIP/2.0 200 ", 200, ""},
      {"sip/2.0 486 Busy Here  now", 486, "Busy Here  now"},
      {"SIP/2.0 65535 Max", 65535, "Max"},
      {"SIP/2.0 007 Odd", 7, "Odd"},
  };
  for (const Case& c : cases) {
    const Message m = MustParse(c.line + "\r\nCall-ID: x\r\n\r\n");
    EXPECT_EQ(m.kind, kKindResponse) << c.line;
    EXPECT_EQ(m.status_code, c.code) << c.line;
    EXPECT_EQ(m.reason_phrase, c.reason) << c.line;
  }
}

TEST(ParseTest, MethodIsUpperCasedButCSeqMethodKeptAsWritten) {
  // The start-line method is put into upper case, so code can compare it directly. The CSeq method
  // stays as sent, so comparing the two needs care about case.
  const Message m = MustParse(Request("CSeq: 7 invite\r\n", "invite sip:bob@b.example SIP/2.0"));
  EXPECT_EQ(m.method, "INVITE");
  EXPECT_EQ(m.cseq_method, "invite");
  EXPECT_EQ(m.cseq_num, 7u);
}

TEST(ParseTest, ViaLineWithTwoValues) {
  const std::string line =
      "SIP/2.0/UDP first.example.com;branch=z9hG4bK1, SIP/2.0/TCP "
      "second.example.com:5070;branch=z9hG4bK2";
  const Message m = MustParse(Request("Via: " + line + "\r\n"));
  EXPECT_EQ(m.via,
            (std::vector<std::string>{"SIP/2.0/UDP first.example.com;branch=z9hG4bK1",
                                      "SIP/2.0/TCP second.example.com:5070;branch=z9hG4bK2"}));
  // The raw list keeps the line in one piece, while the typed field above has split it at the
  // comma.
  EXPECT_EQ(m.headers.Values("via"), std::vector<std::string_view>{line});
}

TEST(ParseTest, CompactFormsFillTheSameFieldsAsLongForms) {
  const std::string long_form = Request(
      "Via: SIP/2.0/UDP h.example:5060;branch=z9hG4bKx\r\n"
      "From: <sip:a@a.example>;tag=1\r\n"
      "To: <sip:b@b.example>\r\n"
      "Call-ID: cid-1\r\n"
      "Contact: <sip:a@10.0.0.1>\r\n"
      "Content-Type: text/plain\r\n"
      "Content-Length: 0\r\n");
  // The same headers under their one-letter names, some in upper case, to show that case doesn't
  // matter for these either.
  const std::string compact = Request(
      "v: SIP/2.0/UDP h.example:5060;branch=z9hG4bKx\r\n"
      "F: <sip:a@a.example>;tag=1\r\n"
      "t: <sip:b@b.example>\r\n"
      "I: cid-1\r\n"
      "m: <sip:a@10.0.0.1>\r\n"
      "c: text/plain\r\n"
      "L: 0\r\n");
  const Message a = MustParse(long_form);
  const Message b = MustParse(compact);
  EXPECT_EQ(b.via, a.via);
  EXPECT_EQ(b.from, a.from);
  EXPECT_EQ(b.from_tag, "1");
  EXPECT_EQ(b.to, a.to);
  EXPECT_EQ(b.call_id, "cid-1");
  EXPECT_EQ(b.contact, a.contact);
  EXPECT_EQ(b.content_type, "text/plain");
  // Raw headers stay under the name that was sent, in lower case, and are not expanded. Code that
  // looks up "via" in the raw list therefore misses "v", as the last check shows; the typed fields
  // cover both forms.
  for (const char* key : {"v", "f", "t", "i", "m", "c", "l"}) {
    EXPECT_EQ(b.headers.Values(key).size(), 1u) << key;
  }
  EXPECT_EQ(b.headers.Values("via").size(), 0u);
}

TEST(ParseTest, TagParameterNameIsCaseSensitive) {
  const Message m =
      MustParse(Request("From: <sip:a@a.example>;Tag=abc\r\n"
                        "To: <sip:b@b.example>;TAG=x;tag=def;tag=ghi\r\n"));
  // "Tag" is not taken as the tag, so the result is empty and the message is still accepted. In
  // To, "TAG" is passed over and the first of the two exact "tag" parameters wins.
  EXPECT_EQ(m.from_tag, "");
  EXPECT_EQ(m.to_tag, "def");
}

TEST(ParseTest, IPv6FromHostKeepsBrackets) {
  const Message m = MustParse(Request("From: \"V6\" <sip:alice@[2001:db8::1]:5062>;tag=9\r\n"));
  // The brackets belong to the host value, in which they keep the address's own colons apart from
  // the one before the port.
  EXPECT_EQ(m.from,
            (SIPAddr{"V6", "alice", "[2001:db8::1]", 5062, "sip:alice@[2001:db8::1]:5062"}));
}

// The public IPv6 capture's INVITE headers: bare IPv6 hosts in From, To, Contact and Via,
// refused by default and read with the option; Via's canonical text brackets the host.
TEST(ParseTest, BareIPv6HostsWithTheOption) {
  const std::string m = Request(
      "Call-ID: c3eF6f58@fe80:0:0:0:21a:a0ff:fe07:32e0\r\n"
      "Contact: <sip:9876@fe80:0:0:0:21a:a0ff:fe07:32e0:5060>\r\n"
      "CSeq: 1 INVITE\r\n"
      "From: <sip:9876@fe80:0:0:0:21a:a0ff:fe07:32e0>;tag=a3bhg\r\n"
      "To: <sip:4321@fec0:0:0:0:216:d3ff:fe0d:22c>\r\n"
      "Via: SIP/2.0/UDP fe80:0:0:0:21a:a0ff:fe07:32e0:5060;branch=z9hG4bKkdjuw8376\r\n"
      "Via: SIP/2.0/UDP 2001:db8::7;branch=z9hG4bK2\r\n",
      "INVITE sip:4321@fec0:0:0:0:216:d3ff:fe0d:22c:5060 SIP/2.0");
  // The same text must fail without the option, so strict parsing remains the default.
  EXPECT_FALSE(Parse(m));
  const auto got = Parse(m, ParseOptions{.bare_ipv6_hosts = true});
  ASSERT_TRUE(got) << got.error().Text();
  // Address fields keep the host bare, as it was sent; just the Via text below gains brackets.
  // Code that joins host and port from these fields must allow for that.
  EXPECT_EQ(got->from.host, "fe80:0:0:0:21a:a0ff:fe07:32e0");
  EXPECT_EQ(got->from.port, 0);
  EXPECT_EQ(got->to.host, "fec0:0:0:0:216:d3ff:fe0d:22c");
  ASSERT_EQ(got->contact.size(), 1u);
  // The Contact host has eight full groups, so the ninth part, 5060, is read as the port. From has
  // eight groups and nothing after them, which gives port 0 above.
  EXPECT_EQ(got->contact[0].port, 5060);
  EXPECT_EQ(got->via,
            (std::vector<std::string>{
                "SIP/2.0/UDP [fe80:0:0:0:21a:a0ff:fe07:32e0]:5060;branch=z9hG4bKkdjuw8376",
                "SIP/2.0/UDP [2001:db8::7];branch=z9hG4bK2"}));
  // A Via whose last group could as well be a port stays refused.
  EXPECT_FALSE(Parse(Request("Via: SIP/2.0/UDP fe80::1:2:3:4:5:6:5060;branch=z\r\n"),
                     ParseOptions{.bare_ipv6_hosts = true}));
}

TEST(ParseTest, FoldedHeader) {
  const Message m =
      MustParse(Request("User-Agent: Example\r\n"
                        " Phone 2\r\n"
                        "Via: SIP/2.0/UDP a.example;branch=1,\r\n"
                        "\tSIP/2.0/UDP b.example;branch=2\r\n"));
  // The raw list holds the first physical line of a folded header and drops the continuation; the
  // comma at the end of the Via value shows the cut.
  EXPECT_EQ(m.headers.Values("user-agent"), std::vector<std::string_view>{"Example"});
  EXPECT_EQ(m.headers.Values("via"),
            std::vector<std::string_view>{"SIP/2.0/UDP a.example;branch=1,"});
  // The parser itself joins continuation lines.
  EXPECT_EQ(m.user_agent, "Example Phone 2");
  // The comma that ends the first line separates the two values once the lines are joined, so the
  // fold doesn't matter to the list.
  EXPECT_EQ(m.via, (std::vector<std::string>{"SIP/2.0/UDP a.example;branch=1",
                                             "SIP/2.0/UDP b.example;branch=2"}));
}

TEST(ParseTest, ContentLengthBoundsTheBody) {
  const std::string body25(25, 'x');
  // 25 bytes follow but the header says 10, so the remaining 15 are ignored and no error is
  // raised.
  const Message m = MustParse(Request("Content-Length: 10\r\n") + body25);
  EXPECT_EQ(m.body, std::string(10, 'x'));

  // The opposite case: 30 announced and 25 present means that data is missing, and the message is
  // refused.
  auto short_body = Parse(Request("Content-Length: 30\r\n") + body25);
  ASSERT_FALSE(short_body.has_value());
  // rfind with position 0 can match at the start of the text alone, so this tests for a prefix.
  EXPECT_EQ(short_body.error().Text().rfind("parse SIP: ", 0), 0u);

  // With no Content-Length the body is everything after the empty line, including the final CRLF.
  const Message no_length = MustParse(Request("X: y\r\n") + body25 + "\r\n");
  EXPECT_EQ(no_length.body, body25 + "\r\n");
  // Body bytes are not lines: bare LFs and NULs there are kept.
  const std::string binary("a\nb\0c\r", 6);
  // The test data is built with an explicit length of 6, because the NUL inside it would otherwise
  // end the string after three bytes.
  EXPECT_EQ(MustParse(Request("X: y\r\n") + binary).body, binary);
}

TEST(ParseTest, RepeatedHeaders) {
  const Message m =
      MustParse(Request("Call-ID: first\r\n"
                        "Call-ID: second\r\n"
                        "From: <sip:one@x.example>;tag=1\r\n"
                        "From: <sip:two@x.example>;tag=2\r\n"
                        "To: <sip:three@x.example>\r\n"
                        "To: <sip:four@x.example>;tag=4\r\n"
                        "CSeq: 1 INVITE\r\n"
                        "CSeq: 2 ACK\r\n"
                        "User-Agent: ua1\r\n"
                        "User-Agent: ua2\r\n"
                        "Content-Type: type/one\r\n"
                        "Content-Type: type/two\r\n"
                        "Contact: <sip:c1@x.example>, \"Two, Too\" <sip:c2@x.example>;q=0.5\r\n"
                        "Contact: sip:c3@x.example;expires=60\r\n"
                        "Reason: SIP;cause=200;text=\"Call completed elsewhere\"\r\n"
                        "Reason: ;cause=1\r\n"
                        "Reason: Q.850 ; cause = 16 ; text = \"Normal call clearing\"\r\n"));
  // For Call-ID, From, To and CSeq the last line wins, and the tag comes from the same line as its
  // address.
  EXPECT_EQ(m.call_id, "second");
  EXPECT_EQ(m.from.user, "two");
  EXPECT_EQ(m.from_tag, "2");
  EXPECT_EQ(m.to.user, "four");
  EXPECT_EQ(m.to_tag, "4");
  EXPECT_EQ(m.cseq_num, 2u);
  EXPECT_EQ(m.cseq_method, "ACK");
  // User-Agent and Content-Type go the other way: the first line wins.
  EXPECT_EQ(m.user_agent, "ua1");
  EXPECT_EQ(m.content_type, "type/one");
  // Contact values from separate lines are collected in order: two from the first line and one
  // from the second. The comma inside the quoted name "Two, Too" must not split the value.
  ASSERT_EQ(m.contact.size(), 3u);
  EXPECT_EQ(m.contact[0].uri, "sip:c1@x.example");
  EXPECT_EQ(m.contact[1].display_name, "Two, Too");
  EXPECT_EQ(m.contact[2].uri, "sip:c3@x.example");
  // The middle Reason line has no protocol and is left out without an error, so two entries remain
  // of three lines.
  EXPECT_EQ(m.reasons, (std::vector<ReasonHeader>{{"SIP", 200, "Call completed elsewhere"},
                                                  {"Q.850", 16, "Normal call clearing"}}));
  // The raw list keeps repeats in their order, whichever line the typed field took.
  EXPECT_EQ(m.headers.Values("call-id"), (std::vector<std::string_view>{"first", "second"}));
  EXPECT_EQ(m.headers.Values("contact").size(), 2u);
}

TEST(ParseTest, ManyHeaderLinesAndParameters) {
  // More lines and parameters than a typical message has: the parser's short lists grow.
  std::string headers;
  for (int i = 0; i < 40; ++i)
    headers += "X-H" + std::to_string(i) + ": v" + std::to_string(i) + "\r\n";
  headers += "From: <sip:a@a.example>;p0;p1=1;p2;p3;p4;p5;p6;p7;p8;p9;tag=late\r\n";
  headers += "Via: SIP/2.0/UDP h.example;a;b;c;d;e;f;g;h;i;branch=z9hG4bKlong\r\n";
  const std::string data = Request(headers);
  const Message m = MustParse(data);
  // 40 numbered lines plus From and Via make 42. The numbered ones take indexes 0 to 39, so From
  // is at 40 and Via at 41.
  ASSERT_EQ(m.headers.size(), 42u);
  EXPECT_EQ(m.headers[0].name, "x-h0");
  EXPECT_EQ(m.headers[39].value, "v39");
  EXPECT_EQ(m.headers[41].name, "via");
  EXPECT_EQ(m.headers, ExtractRawHeaders(data));
  // The tag comes eleventh, after p0 to p9, so it is lost if the parameter list stops growing too
  // early. In the Via line the branch is the tenth.
  EXPECT_EQ(m.from_tag, "late");
  EXPECT_EQ(m.via,
            std::vector<std::string>{"SIP/2.0/UDP h.example;a;b;c;d;e;f;g;h;i;branch=z9hG4bKlong"});
}

TEST(ParseTest, AcceptedOddities) {
  struct Case {
    const char* name;
    std::string data;
  };
  // The checks after the loop pick out entries 1, 6 and 8 by index, so new cases belong at the end
  // of the table. 2147483647 is the largest CSeq number accepted; RejectedMessages tries the next
  // one.
  const std::vector<Case> cases = {
      {"no headers", "OPTIONS sip:x.example SIP/2.0\r\n\r\n"},
      {"wildcard contact",
       Request("Contact: *\r\nExpires: 0\r\n", "REGISTER sip:r.example SIP/2.0")},
      {"untyped header with junk", Request("X-Junk: <<<\"unclosed;;;,,,\r\nSubject:\r\n")},
      {"header name with spaces around", Request("Call-ID  :   abc  \r\n")},
      {"tel URI", Request("From: <tel:+15551234;phone-context=example.com>;tag=7\r\n",
                          "INVITE tel:+15551234 SIP/2.0")},
      {"urn request URI", "INVITE urn:service:sos SIP/2.0\r\n\r\n"},
      {"bare URI with header params", Request("To: sip:b@b.example;tag=xyz\r\n")},
      {"empty elements in lists", Request("Via: SIP/2.0/UDP a.example;branch=1,,\r\n")},
      {"reason with empty protocol is dropped", Request("Reason: ;cause=16\r\n")},
      {"max-forwards", Request("Max-Forwards: 0\r\n")},
      {"route list", Request("Route: <sip:p1.example;lr>, <sip:p2.example;lr>\r\nRecord-Route: "
                             "<sip:p3.example;lr>\r\n")},
      {"refer-to with embedded headers",
       Request("Refer-To: <sip:c@c.example?Replaces=abc%40d%3Bto-tag%3D1>\r\nReferred-By: "
               "<sip:a@a.example>\r\n",
               "REFER sip:b@b.example SIP/2.0")},
      {"CSeq at the limit with tab", Request("CSeq: 2147483647\tINVITE\r\n")},
      {"content-length with surplus", Request("Content-Length: 0\r\n") + "junk"},
      {"method with token chars", "X-MY.METHOD! sip:x.example SIP/2.0\r\n\r\n"},
  };
  for (const Case& c : cases) {
    auto m = Parse(c.data);
    ASSERT_TRUE(m.has_value()) << c.name << ": " << m.error().Text();
    // Parse fills Headers from its own cut of the lines; it must equal the raw scan.
    EXPECT_EQ(m->headers, ExtractRawHeaders(c.data)) << c.name;
  }
  auto wildcard = Parse(cases[1].data);
  ASSERT_TRUE(wildcard.has_value());
  ASSERT_EQ(wildcard->contact.size(), 1u);
  // A wildcard Contact is kept as an address with the URI text "*", so code that goes through the
  // contacts will meet it there.
  EXPECT_EQ(wildcard->contact[0].uri, "*");
  auto addr_spec = Parse(cases[6].data);
  ASSERT_TRUE(addr_spec.has_value());
  // Without angle brackets the parameter belongs to the header, so the tag is found and the URI
  // text below doesn't contain it.
  EXPECT_EQ(addr_spec->to_tag, "xyz");
  EXPECT_EQ(addr_spec->to.uri, "sip:b@b.example");
  auto dropped = Parse(cases[8].data);
  ASSERT_TRUE(dropped.has_value());
  EXPECT_TRUE(dropped->reasons.empty());
}

TEST(ParseTest, RejectedMessages) {
  struct Case {
    const char* name;
    std::string data;
    // Part of the error text, not the whole of it. It makes sure that a case fails for the
    // intended reason and not because of some other slip in its data.
    const char* cause;  // expected in the error text
  };
  // 172 bytes shaped like an RTP packet: a four-byte start followed by 168 equal bytes. The high
  // bit in the first byte already rules out a SIP start line.
  const std::string rtp = std::string("\x80\x08\x12\x34", 4) + std::string(168, '\xd5');
  const std::vector<Case> cases = {
      {"too long", Request("X: " + std::string(65535, 'a') + "\r\n"), "65535"},
      {"bare LF line ends", "INVITE sip:b@b.example SIP/2.0\nCall-ID: x\n\n",
       "line 1: line ends with LF"},
      {"bare LF in a header", Request("Call-ID: x\nTo: <sip:b@b.example>\r\n"), "line 2"},
      {"lone CR", Request("Call-ID: x\rTo: <sip:b@b.example>\r\n"), "CR not followed by LF"},
      {"header block not closed", "INVITE sip:b@b.example SIP/2.0\r\nCall-ID: x\r\n", "not closed"},
      {"no line end at all", "INVITE sip:b@b.example SIP/2.0", "not closed"},
      {"empty data", "", "not a SIP start line"},
      {"RTP", rtp, "not a SIP start line"},
      {"status line without reason", "SIP/2.0 200\r\n\r\n", "three parts"},
      {"status code too large", "SIP/2.0 65536 Big\r\n\r\n", "status code"},
      {"status code not numeric", "SIP/2.0 2x0 OK\r\n\r\n", "status code"},
      {"asterisk request URI", "OPTIONS * SIP/2.0\r\n\r\n", "Request-URI"},
      {"request URI without scheme", "INVITE bob SIP/2.0\r\n\r\n", "Request-URI"},
      {"neither request nor response", "HELLO there world\r\n\r\n", "neither"},
      {"double space in request line", "INVITE  sip:b@b.example SIP/2.0\r\n\r\n", "neither"},
      {"leading empty line", "\r\nINVITE sip:b@b.example SIP/2.0\r\n\r\n", "not a SIP start line"},
      {"header without colon", Request("Call-ID x\r\n"), "line 2: header line without colon"},
      {"header without name", Request(": x\r\n"), "without name"},
      {"continuation first", Request(" folded\r\n"), "continuation"},
      {"empty Call-ID", Request("Call-ID:   \r\n"), "Call-ID: empty"},
      {"empty compact Call-ID", Request("i:\r\n"), "i: empty"},
      {"empty Content-Type", Request("Content-Type:\r\n"), "Content-Type"},
      {"CSeq not numeric", Request("CSeq: abc INVITE\r\n"), "CSeq"},
      {"CSeq too large", Request("CSeq: 2147483648 INVITE\r\n"), "CSeq"},
      {"CSeq without space", Request("CSeq: 1INVITE\r\n"), "CSeq"},
      {"CSeq without method", Request("CSeq: 1\r\n"), "CSeq"},
      {"CSeq with sign", Request("CSeq: +1 INVITE\r\n"), "CSeq"},
      {"Content-Length negative", Request("Content-Length: -1\r\n"), "Content-Length"},
      {"Content-Length junk", Request("l: 12a\r\n"), "l: not a number"},
      {"Content-Length overflow", Request("Content-Length: 99999999999999999999\r\n"),
       "Content-Length"},
      {"From without URI", Request("From: Alice\r\n"), "From"},
      {"From with empty brackets", Request("From: <>;tag=1\r\n"), "From"},
      {"From wildcard", Request("From: *\r\n"), "wildcard"},
      {"To wildcard", Request("t: *\r\n"), "wildcard"},
      {"To unclosed bracket", Request("To: <sip:b@b.example\r\n"), "To"},
      {"To unclosed quote", Request("To: \"Bob <sip:b@b.example>\r\n"), "To"},
      {"To with bad port", Request("To: <sip:b@b.example:99999>\r\n"), "port"},
      {"To without host", Request("To: <sip:b@>\r\n"), "host"},
      {"To with junk after bracket", Request("To: <sip:b@b.example> junk\r\n"), "To"},
      {"Contact without URI", Request("Contact: garbage\r\n"), "Contact"},
      {"Contact with one bad value", Request("m: <sip:a@a.example>, <nope>\r\n"), "m:"},
      {"empty Contact", Request("Contact:\r\n"), "Contact"},
      {"Via garbage", Request("Via: garbage\r\n"), "Via"},
      {"Via without host", Request("Via: SIP/2.0/UDP\r\n"), "Via"},
      {"Via bad port", Request("v: SIP/2.0/UDP h.example:x\r\n"), "v:"},
      {"Via with junk after host", Request("Via: SIP/2.0/UDP h.example junk\r\n"), "Via"},
      {"Max-Forwards junk", Request("Max-Forwards: seventy\r\n"), "Max-Forwards"},
      {"Route without URI", Request("Route: <sip:p.example>, junk\r\n"), "Route"},
      {"Record-Route empty", Request("Record-Route: \r\n"), "Record-Route"},
      {"Refer-To without URI", Request("Refer-To: nobody\r\n"), "Refer-To"},
      {"Referred-By empty", Request("Referred-By:\r\n"), "Referred-By"},
      {"body shorter than Content-Length", Request("Content-Length: 5\r\n") + "abc",
       "Content-Length 5"},
  };
  for (const Case& c : cases) {
    auto m = Parse(c.data);
    ASSERT_FALSE(m.has_value()) << c.name;
    const std::string& text = m.error().Text();
    EXPECT_EQ(text.rfind("parse SIP: ", 0), 0u) << c.name << ": " << text;
    // The input's name and the actual text are printed with a mismatch, since the table has many
    // similar cases.
    EXPECT_NE(text.find(c.cause), std::string::npos) << c.name << ": " << text;
  }
}

TEST(ParseTest, RefusalOfNonSIPReadsLikeAnyError) {
  const std::string rtp = std::string("\x80\x08\x12\x34", 4) + std::string(168, '\xd5');
  auto first = Parse(rtp);
  // The explicit length keeps the NUL byte in the view; without it the text would end after one
  // byte.
  auto second = Parse(std::string_view("\x90\x00", 2));
  ASSERT_FALSE(first.has_value());
  ASSERT_FALSE(second.has_value());
  // Copies the error out of the result, so the checks below show that a copy compares equal to an
  // error built by hand and can be wrapped. Wrap puts its text and a colon in front.
  const base::Error copy = first.error();
  EXPECT_EQ(copy, base::Error("parse SIP: not a SIP start line"));
  EXPECT_EQ(second.error().Text(), "parse SIP: not a SIP start line");
  EXPECT_EQ(copy.Wrap("udp").Text(), "udp: parse SIP: not a SIP start line");
}

TEST(ParseTest, SpanOverloadMatchesStringView) {
  const std::string data = samples::Invite();
  const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
  // The byte overload serves callers that hold received data as uint8_t; the cast changes the type
  // of the pointer, not the bytes.
  auto m = Parse(std::span<const uint8_t>(bytes, data.size()));
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->call_id, "a84b4c76e66710@pc33.atlanta.example.com");
}

TEST(ParseTest, MessageOwnsItsData) {
  std::string data = samples::Invite();
  auto m = Parse(data);
  ASSERT_TRUE(m.has_value());
  // Overwrites the input before releasing it. shrink_to_fit is just a request, so without the fill
  // a view left pointing into the buffer could still show the old text and go unnoticed.
  std::fill(data.begin(), data.end(), 'Z');
  data.clear();
  data.shrink_to_fit();
  EXPECT_EQ(m->call_id, "a84b4c76e66710@pc33.atlanta.example.com");
  // Values returns views, which point into the Message here and so are valid while it lives.
  EXPECT_EQ(m->headers.Values("cseq"), std::vector<std::string_view>{"314159 INVITE"});
  EXPECT_EQ(m->body.substr(0, 5), "v=0\r\n");
}

TEST(ParseTest, EveryTruncationOfAMessageIsRefused) {
  // Each prefix ends inside the header block or short of Content-Length.
  const std::string data = samples::Invite();
  // The loop stops one short of the full length, because the complete message is valid; n = 0
  // covers empty input.
  for (std::size_t n = 0; n < data.size(); ++n) {
    EXPECT_FALSE(Parse(std::string_view(data).substr(0, n)).has_value()) << n;
  }
}

TEST(ParseTest, MaybeSIP) {
  // MaybeSIP looks at how the data begins, so true is a hint and not a promise: "sip" alone passes
  // although it has no closed header block. A lone word such as "INVITE", a leading space, or a
  // tab after the first word gives false.
  EXPECT_TRUE(MaybeSIP("INVITE sip:x SIP/2.0\r\n"));
  EXPECT_TRUE(MaybeSIP("SIP/2.0 200 OK\r\n"));
  EXPECT_TRUE(MaybeSIP("sip"));
  EXPECT_FALSE(MaybeSIP(""));
  EXPECT_FALSE(MaybeSIP("INVITE"));
  EXPECT_FALSE(MaybeSIP(" INVITE sip:x SIP/2.0"));
  EXPECT_FALSE(MaybeSIP(std::string_view("\x80\x00\x01\x02", 4)));
  EXPECT_FALSE(MaybeSIP("GET\t/"));
}

TEST(ParseTest, RandomBytesNeverCrash) {
  // Mutations of a valid message: every result is a message or an error with the prefix.
  std::mt19937 rng(12345);
  const std::string base = samples::Invite();
  int parsed = 0;
  // The generator above has a fixed seed, and the standard defines its output, so each run tries
  // the same 3000 inputs and a failure can be repeated.
  for (int round = 0; round < 3000; ++round) {
    std::string data = base;
    // One to four bytes are replaced. Two replacements may hit the same place, or write the value
    // already there, so a round can leave the message nearly or wholly unchanged.
    const int flips = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < flips; ++i) {
      // The new byte is drawn before the position, because an assignment evaluates its right side
      // first. Splitting this line in the other order would change the whole sequence of inputs.
      data[rng() % data.size()] = static_cast<char>(rng() % 256);
    }
    auto m = Parse(data);
    if (m) {
      ++parsed;
    } else {
      EXPECT_EQ(m.error().Text().rfind("parse SIP: ", 0), 0u);
    }
  }
  // Makes sure that some of the damaged messages still parse, so the rounds reach the success path
  // as well as the refusals.
  EXPECT_GT(parsed, 0);
}

}  // namespace
}  // namespace tavrel::sipmsg
