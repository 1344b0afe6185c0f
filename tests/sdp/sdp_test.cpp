/*
 * Checks that SDP text is parsed into an origin and a list of media streams, and that a body
 * breaking the grammar is refused as a whole. Most bodies are put together from a fixed head,
 * optional session lines, a t= line and a media part, so a case spells out only the lines it is
 * about. Accepted bodies go through MustParse and are then compared field by field; refused ones
 * call Parse directly and look at the error text. MediaAddress, which turns a stream's host and
 * port into an endpoint string, is checked both alone and on a parsed address.
 */
#include "sdp/sdp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrel::sdp {
namespace {

const std::string kHead =
    "v=0\r\n"
    "o=alice 2890844526 2890844527 IN IP4 198.51.100.1\r\n"
    "s=-\r\n";

// The position of the t= line decides what goes where. Session c= and b= lines must come before
// it, so they belong in session_extra; session a= lines must come after it, so tests put them at
// the start of media, ahead of the first m= line.
std::string Body(const std::string& session_extra, const std::string& media) {
  return kHead + session_extra + "t=0 0\r\n" + media;
}

// Returns a value, so it can't use an ASSERT macro, which needs a void function. A failed parse is
// recorded and an empty description returned; callers must therefore assert the number of streams
// before indexing into them.
SessionDescription MustParse(const std::string& b) {
  auto r = Parse(b);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text()) << "\n" << b;
  return r ? *r : SessionDescription{};
}

TEST(SdpParse, TypicalOfferWithTelephoneEvent) {
  const auto sd = MustParse(Body("c=IN IP4 192.0.2.10\r\n",
                                 "m=audio 49170 RTP/AVP 0 8 101\r\n"
                                 "a=rtpmap:101 telephone-event/8000\r\n"
                                 "a=fmtp:101 0-15\r\n"));
  // The origin is the address at the end of the o= line, not the c= address, which differs here so
  // that a mix-up shows.
  EXPECT_EQ(sd.origin, "198.51.100.1");
  ASSERT_EQ(sd.streams.size(), 1u);
  const MediaStream& m = sd.streams[0];
  EXPECT_EQ(m.type, "audio");
  EXPECT_EQ(m.port, 49170);
  EXPECT_EQ(m.addr, "192.0.2.10");
  EXPECT_EQ(m.direction, "sendrecv");
  EXPECT_FALSE(m.no_proxy);
  // Payload types 0 and 8 have no rtpmap and get their names from the static table; 101 is named
  // by its rtpmap. The order is that of the m= line.
  const std::vector<Codec> want = {
      {0, "PCMU", 8000}, {8, "PCMA", 8000}, {101, "telephone-event", 8000}};
  EXPECT_EQ(m.codecs, want);
}

TEST(SdpParse, CodecNaming) {
  struct Case {
    const char* name;
    std::string media;
    std::vector<Codec> want;
  };
  // Formats and rtpmap entries are matched as text, not as numbers. In "8 08 008 08 8" the repeats
  // of 8 and 08 are dropped, but the three spellings stay as separate codecs of payload type 8,
  // and only 08 takes the name foo; the others fall back to PCMA. A format with neither an rtpmap
  // nor a static entry is kept with an empty name and rate 0, while one that is not a valid
  // payload number is left out.
  const std::vector<Case> cases = {
      {"dynamic without rtpmap", "m=audio 5 RTP/AVP 96\r\n", {{96, "", 0}}},
      {"rtpmap wins over the static table, case kept",
       "m=audio 5 RTP/AVP 0\r\na=rtpmap:0 pcmu/8000\r\n",
       {{0, "pcmu", 8000}}},
      {"three-part encoding",
       "m=audio 5 RTP/AVP 111\r\na=rtpmap:111 opus/48000/2\r\n",
       {{111, "opus", 48000}}},
      {"leading zero in rtpmap does not match",
       "m=audio 5 RTP/AVP 8 9\r\na=rtpmap:08 foo/1\r\na=rtpmap:09 bar/2\r\n",
       {{8, "PCMA", 8000}, {9, "G722", 8000}}},
      {"duplicate token gives one codec",
       "m=audio 5 RTP/AVP 0 0 18 0\r\n",
       {{0, "PCMU", 8000}, {18, "G729", 8000}}},
      {"non-numeric and out-of-range formats skipped",
       "m=audio 5 RTP/AVP 300 x 3 -1 256\r\n",
       {{3, "GSM", 8000}}},
      {"later rtpmap replaces earlier",
       "m=audio 5 RTP/AVP 97\r\na=rtpmap:97 AMR/8000\r\na=rtpmap:97 AMR-WB/16000\r\n",
       {{97, "AMR-WB", 16000}}},
      {"the last rtpmap of each text, interleaved",
       "m=audio 5 RTP/AVP 96 97\r\na=rtpmap:97 A/1\r\na=rtpmap:96 B/2\r\na=rtpmap:97 C/3\r\n"
       "a=rtpmap:96 D/4\r\na=rtpmap:97 E/5\r\n",
       {{96, "D", 4}, {97, "E", 5}}},
      {"leading zeros make other formats of the same payload type",
       "m=audio 5 RTP/AVP 8 08 008 08 8\r\na=rtpmap:08 foo/1\r\n",
       {{8, "PCMA", 8000}, {8, "foo", 1}, {8, "PCMA", 8000}}},
      {"bad or missing clock rate gives 0",
       "m=audio 5 RTP/AVP 97 98 99\r\na=rtpmap:97 X\r\na=rtpmap:98 Y/abc\r\n"
       "a=rtpmap:99 Z/99999999999\r\n",
       {{97, "X", 0}, {98, "Y", 0}, {99, "Z", 0}}},
      {"rtpmap without a space is ignored",
       "m=audio 5 RTP/AVP 4 13\r\na=rtpmap:4\r\n",
       {{4, "G723", 8000}, {13, "CN", 8000}}},
      {"no formats", "m=audio 5 RTP/AVP\r\n", {}},
  };
  for (const auto& c : cases) {
    const auto sd = MustParse(Body("", c.media));
    ASSERT_EQ(sd.streams.size(), 1u) << c.name;
    EXPECT_EQ(sd.streams[0].codecs, c.want) << c.name;
  }
}

TEST(SdpParse, DirectionAndAddressFallBackToSessionLevel) {
  // The third stream follows one with its own address and direction but must get the session's
  // values, so a media-level override must not leak into the next stream. Its port 0 does not
  // remove it from the list.
  const auto sd = MustParse(Body("c=IN IP4 192.0.2.1\r\n",
                                 "a=sendonly\r\n"
                                 "m=audio 4000 RTP/AVP 0\r\n"
                                 "m=audio 4002 RTP/AVP 0\r\n"
                                 "c=IN IP4 192.0.2.2\r\n"
                                 "a=inactive\r\n"
                                 "m=video 0 RTP/AVP 31\r\n"));
  ASSERT_EQ(sd.streams.size(), 3u);
  EXPECT_EQ(sd.streams[0].addr, "192.0.2.1");
  EXPECT_EQ(sd.streams[0].direction, "sendonly");
  EXPECT_EQ(sd.streams[1].addr, "192.0.2.2");
  EXPECT_EQ(sd.streams[1].direction, "inactive");
  EXPECT_EQ(sd.streams[2].addr, "192.0.2.1");
  EXPECT_EQ(sd.streams[2].direction, "sendonly");
  EXPECT_EQ(sd.streams[2].port, 0);
}

TEST(SdpParse, AddressDetails) {
  // The port count in 4000/2 is accepted and dropped, leaving port 4000. The last c= line ends in
  // a space, so its address field is present but empty, which is accepted and gives an empty
  // address.
  const auto sd = MustParse(Body("",
                                 "a=SENDONLY\r\n"
                                 "m=audio 4000/2 RTP/AVP 0\r\n"
                                 "c=IN IP4 233.252.0.1/127/2\r\n"
                                 "c=IN IP4 233.252.0.9/127\r\n"
                                 "m=audio 4002 RTP/SAVPF 0\r\n"
                                 "c=IN IP6 \r\n"));
  ASSERT_EQ(sd.streams.size(), 2u);
  EXPECT_EQ(sd.streams[0].addr, "233.252.0.1/127/2");  // multicast kept whole, first c= wins
  EXPECT_EQ(sd.streams[0].port, 4000);
  EXPECT_EQ(sd.streams[0].direction, "sendrecv");  // direction keys are case-sensitive
  EXPECT_EQ(sd.streams[1].addr, "");               // empty and no session c=
}

TEST(SdpParse, NoProxyMarker) {
  // The value is accepted in upper case, and the attribute without a value does not set the flag.
  // Streams without the marker stand next to marked ones, so a flag carried over from a neighbour
  // would show.
  const auto sd = MustParse(Body("",
                                 "a=nortpproxy:yes\r\n"
                                 "m=audio 4000 RTP/AVP 0\r\n"
                                 "m=audio 4002 RTP/AVP 0\r\n"
                                 "a=nortpproxy:YES\r\n"
                                 "m=audio 4004 RTP/AVP 0\r\n"
                                 "a=nortpproxy:no\r\n"
                                 "m=audio 4006 RTP/AVP 0\r\n"
                                 "a=nortpproxy\r\n"));
  ASSERT_EQ(sd.streams.size(), 4u);
  EXPECT_FALSE(sd.streams[0].no_proxy);  // session level does not count
  EXPECT_TRUE(sd.streams[1].no_proxy);
  EXPECT_FALSE(sd.streams[2].no_proxy);
  EXPECT_FALSE(sd.streams[3].no_proxy);
}

TEST(SdpParse, BareLineFeedsAndNoFinalNewline) {
  // Lines end in a bare \n and the last has no ending at all, so the address on that last line is
  // lost if the parser waits for a terminator.
  const auto sd = MustParse(
      "v=0\no=- 1 1 IN IP6 2001:db8::1\ns=x\nt=0 0\nm=audio 7078 RTP/AVP 0\nc=IN IP6 2001:db8::2");
  EXPECT_EQ(sd.origin, "2001:db8::1");
  ASSERT_EQ(sd.streams.size(), 1u);
  EXPECT_EQ(sd.streams[0].addr, "2001:db8::2");
}

TEST(SdpParse, FullSessionSectionInOrder) {
  const auto sd = MustParse(
      "v=0\r\no=- 1 2 IN IP4 10.0.0.1\r\ns=call\r\ni=info\r\nu=http://x\r\ne=a@b\r\ne=c@d\r\n"
      "p=+1\r\nc=IN IP4 10.0.0.2\r\nb=AS:64\r\nb=CT:128\r\nt=0 0\r\nr=7d 1h 0 25h\r\nt=1 2\r\n"
      "z=0 -1h\r\nk=prompt\r\na=tool:x\r\nm=audio 1 UDP 0\r\ni=m\r\nc=IN IP4 10.0.0.3\r\n"
      "b=AS:1\r\nk=clear:x\r\na=ptime:20\r\n");
  ASSERT_EQ(sd.streams.size(), 1u);
  EXPECT_EQ(sd.streams[0].addr, "10.0.0.3");
}

TEST(SdpParse, FaxOfferNamesTheImageLine) {
  auto r = Parse(Body("", "m=audio 5 RTP/AVP 0\r\nm=image 6 udptl t38\r\n"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "parse SDP: line 6 \"m=image 6 udptl t38\": unsupported media type");
}

// A media address names the endpoint a packet goes to. With IPv6 on, an IPv6 literal from
// c=IN IP6 is written as the pipeline writes a packet's address (RFC 5952), and an IPv4-mapped
// one is the IPv4 endpoint; without, the text is kept as written.
TEST(SdpMediaAddress, IPv6LiteralsAreCanonicalWithIPv6On) {
  struct Case {
    std::string host;
    std::string off, on;
  };
  const std::vector<Case> cases = {
      {"10.0.0.1", "10.0.0.1:4000", "10.0.0.1:4000"},
      {"010.0.0.1", "010.0.0.1:4000", "010.0.0.1:4000"},
      {"fe80:0:0:0:21a:a0ff:fe07:32e0", "[fe80:0:0:0:21a:a0ff:fe07:32e0]:4000",
       "[fe80::21a:a0ff:fe07:32e0]:4000"},
      {"2001:DB8::1", "[2001:DB8::1]:4000", "[2001:db8::1]:4000"},
      {"::ffff:192.0.2.1", "[::ffff:192.0.2.1]:4000", "192.0.2.1:4000"},
      {"ff0e::101/127", "[ff0e::101/127]:4000", "[ff0e::101/127]:4000"},  // no bare literal
      {"pbx.example.com", "pbx.example.com:4000", "pbx.example.com:4000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MediaAddress(c.host, 4000, false), c.off) << c.host;
    EXPECT_EQ(MediaAddress(c.host, 4000, true), c.on) << c.host;
  }
  // Joins both steps: the address comes from the session c= line, since the stream has none, and
  // MediaAddress then lower-cases it and shortens its run of zeros.
  const auto sd = Parse(
      "v=0\r\no=- 1 1 IN IP6 2001:db8::1\r\ns=-\r\nc=IN IP6 2001:0DB8:0:0:0:0:0:1\r\nt=0 0\r\n"
      "m=audio 5008 RTP/AVP 0\r\n");
  ASSERT_TRUE(sd) << sd.error().Text();
  EXPECT_EQ(MediaAddress(sd->streams[0].addr, sd->streams[0].port, true), "[2001:db8::1]:5008");
}

TEST(SdpParse, EmptyBody) {
  // A default string_view has a null data pointer as well as length 0. The message lacks the
  // "parse SDP: " prefix that the rejected bodies below carry.
  auto r = Parse(std::string_view{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "empty SDP body");
}

TEST(SdpParse, RejectedBodiesFailAsAWhole) {
  struct Case {
    const char* name;
    std::string text;
  };
  // A valid ending shared by most cases, so that the changed line in front of it is what makes the
  // body fail. Cases about the t= line itself write out their own ending.
  const std::string ok = "t=0 0\r\nm=audio 5 RTP/AVP 0\r\n";
  // Covers three kinds of rule. Order: o before s, a single session c= and that before b=, r= and
  // a= only after t=, and c= before a= within a media section. Shape: six fields in o=, two
  // decimal numbers in t=, a port of at most 65535. Spelling: line types, network and address
  // types and transport tokens are case-sensitive. A body of blank lines belongs here too, as it
  // fails in parsing and not as an empty body.
  const std::vector<Case> cases = {
      {"fax offer with an image line", Body("", "m=audio 5 RTP/AVP 0\r\nm=image 6 udptl t38\r\n")},
      {"first line not v=0", "v=1\r\no=- 1 1 IN IP4 1.2.3.4\r\ns=-\r\n" + ok},
      {"starts with o", "o=- 1 1 IN IP4 1.2.3.4\r\nv=0\r\ns=-\r\n" + ok},
      {"s before o", "v=0\r\ns=-\r\no=- 1 1 IN IP4 1.2.3.4\r\n" + ok},
      {"missing o", "v=0\r\ns=-\r\n" + ok},
      {"missing s", "v=0\r\no=- 1 1 IN IP4 1.2.3.4\r\n" + ok},
      {"missing t", kHead + "m=audio 5 RTP/AVP 0\r\n"},
      {"only v", "v=0\r\n"},
      {"only blank lines", "\r\n\r\n"},
      {"c after b", kHead + "b=AS:1\r\nc=IN IP4 1.2.3.4\r\n" + ok},
      {"two session c", kHead + "c=IN IP4 1.2.3.4\r\nc=IN IP4 1.2.3.5\r\n" + ok},
      {"r before t", kHead + "r=1 1 0\r\n" + ok},
      {"a before t", kHead + "a=x\r\n" + ok},
      {"unknown type", kHead + "x=1\r\n" + ok},
      {"upper-case type", kHead + "T=0 0\r\nm=audio 5 RTP/AVP 0\r\n"},
      {"no equals", kHead + "t 0 0\r\n"},
      {"o with five fields", "v=0\r\no=- 1 1 IN IP4\r\ns=-\r\n" + ok},
      {"o with seven fields", "v=0\r\no=- 1 1 IN IP4 a b\r\ns=-\r\n" + ok},
      {"o session id not decimal", "v=0\r\no=- 1x 1 IN IP4 a\r\ns=-\r\n" + ok},
      {"o version negative", "v=0\r\no=- 1 -1 IN IP4 a\r\ns=-\r\n" + ok},
      {"o network type", "v=0\r\no=- 1 1 ATM IP4 a\r\ns=-\r\n" + ok},
      {"o address type", "v=0\r\no=- 1 1 IN IPX a\r\ns=-\r\n" + ok},
      {"c network type", kHead + "c=in IP4 1.2.3.4\r\n" + ok},
      {"c address type", Body("", "m=audio 5 RTP/AVP 0\r\nc=IN ip4 1.2.3.4\r\n")},
      {"t with one number", kHead + "t=0\r\nm=audio 5 RTP/AVP 0\r\n"},
      {"t not decimal", kHead + "t=0 x\r\nm=audio 5 RTP/AVP 0\r\n"},
      {"m port too large", Body("", "m=audio 65536 RTP/AVP 0\r\n")},
      {"m port not decimal", Body("", "m=audio -1 RTP/AVP 0\r\n")},
      {"m bad port count", Body("", "m=audio 5/x RTP/AVP 0\r\n")},
      {"m transport token", Body("", "m=audio 5 RTP/XYZ 0\r\n")},
      {"m transport case", Body("", "m=audio 5 rtp/avp 0\r\n")},
      {"m empty transport token", Body("", "m=audio 5 RTP//AVP 0\r\n")},
      {"m too short", Body("", "m=audio 5\r\n")},
      {"media line out of order", Body("", "m=audio 5 RTP/AVP 0\r\na=x\r\nc=IN IP4 1.1.1.1\r\n")},
      {"session-only line in media", Body("", "m=audio 5 RTP/AVP 0\r\ns=-\r\n")},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.text);
    ASSERT_FALSE(r.has_value()) << c.name;
    // rfind with position 0 can match only at the start, so this is a prefix test. The reason
    // after the prefix is left open, and the actual text is printed on failure.
    EXPECT_EQ(r.error().Text().rfind("parse SDP: ", 0), 0u) << c.name << ": " << r.error().Text();
  }
}

TEST(SdpParse, AcceptsEveryListedMediaTypeAndTransport) {
  for (const char* m : {"audio", "video", "text", "application", "message"}) {
    // The format is "*", which is no payload number; it must not make the body fail, whatever the
    // media type.
    EXPECT_TRUE(Parse(Body("", std::string("m=") + m + " 9 TCP/MSRP *\r\n"))) << m;
  }
  // The transport is checked token by token between the slashes, not as a known combination. This
  // chain names no real transport but passes because each token is listed, whereas one unknown,
  // empty or lower-case token is refused in the cases above.
  EXPECT_TRUE(Parse(Body("",
                         "m=audio 5 UDP/TLS/RTP/SAVPF/AVP/SAVP/DTLS/SCTP/AVPF/TCP/MSRP/BFCP/UDT/IX/"
                         "MRCPv2/FEC 0\r\n")));
}

}  // namespace
}  // namespace tavrel::sdp
