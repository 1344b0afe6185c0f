// Real captures recorded elsewhere: every SIP message an independent dissector (Wireshark's
// tshark) finds must parse into the fields it shows, and every other datagram must be refused.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "sipmsg/message.h"

namespace tavrel::sipmsg {
namespace {

// The folder lies beside the source tree, not in it, so it can be absent; the tests then skip.
const std::filesystem::path kCaptures =
    std::filesystem::path(TAVREL_SOURCE_DIR) / ".." / "shared" / "captures";

// The data of one UDP datagram or one TCP segment. The bytes are a copy, so a Payload outlives the
// file buffer it was cut from. TCP segments are not joined into a stream.
struct Payload {
  int frame;  // 1-based frame number
  bool udp;
  uint16_t src_port, dst_port;
  std::string bytes;
};

// Reads a big-endian 16-bit number byte by byte, so neither host byte order nor alignment matters:
// bytes 08 00 give 0x0800. The caller must have checked that two bytes are there.
uint16_t Be16(const unsigned char* p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

// The UDP and TCP payloads of unfragmented IPv4 packets in an Ethernet capture file.
std::vector<Payload> ReadPayloads(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<Payload> out;
  // A pcap file starts with a 24-byte header. A file that can't be read leaves the string empty
  // and ends here too, with an empty list.
  if (all.size() < 24) return out;
  uint32_t magic;
  std::memcpy(&magic, all.data(), 4);
  // The magic number is read in host order. If its bytes appear reversed, the file was written
  // with the other byte order and the header numbers must be swapped. The two values are the
  // reversed forms for microsecond and nanosecond timestamps.
  const bool swapped = magic == 0xd4c3b2a1 || magic == 0x4d3cb2a1;
  // Reads a 32-bit header field in the file's byte order. The copy through memcpy avoids an
  // unaligned access; the caller must make sure that four bytes follow the offset.
  const auto u32 = [&](std::size_t off) {
    uint32_t v;
    std::memcpy(&v, all.data() + off, 4);
    return swapped ? __builtin_bswap32(v) : v;
  };
  // Link type 1 is Ethernet, which the fixed offsets below rely on. A mismatch is recorded as a
  // test failure, but reading goes on.
  EXPECT_EQ(u32(20), 1u) << "link type of " << file;
  std::size_t off = 24;
  int frame = 0;
  // A record has a 16-byte header, with the number of captured bytes at offset 8, followed by
  // those bytes.
  while (off + 16 <= all.size()) {
    const uint32_t caplen = u32(off + 8);
    off += 16;
    // A record cut off by the end of the file ends the loop; the payloads gathered so far are
    // still returned.
    if (off + caplen > all.size()) break;
    // Counted before any packet is skipped, so the numbers agree with the dissector's, which also
    // counts frames that hold no IPv4.
    ++frame;
    const auto* p = reinterpret_cast<const unsigned char*>(all.data() + off);
    std::size_t n = caplen;
    // Moved to the next record before the checks below, so that each "continue" goes on with the
    // following packet instead of reading this one again.
    off += caplen;
    std::size_t l3 = 14;
    if (n < l3) continue;
    uint16_t ether_type = Be16(p + 12);
    // A VLAN tag adds four bytes to the Ethernet header: the real type is then at offset 16 and
    // the IP header starts at 18 instead of 14. One tag is handled; a packet with a second one
    // fails the IPv4 check below.
    if (ether_type == 0x8100 && n >= 18) ether_type = Be16(p + 16), l3 = 18;
    if (ether_type != 0x0800 || n < l3 + 20) continue;
    const unsigned char* ip = p + l3;
    // The low four bits count 32-bit words: a first byte of 0x45 gives 5 * 4 = 20 bytes.
    const std::size_t ihl = (ip[0] & 0x0f) * 4u;
    // Ethernet pads short frames, so the length comes from the IP header and not from the frame. A
    // 60-byte frame leaves 46 bytes after the Ethernet header; with an IP length of 40, the last 6
    // are padding and must not reach the payload. The minimum covers captures that kept fewer
    // bytes than the packet had.
    const std::size_t total = std::min<std::size_t>(Be16(ip + 2), n - l3);
    // The mask takes the more-fragments bit and the fragment offset but not the don't-fragment
    // bit, so ordinary packets with 0x4000 pass. The test for total < ihl must stay ahead of the
    // unsigned subtraction below, which would otherwise wrap to a huge length.
    if ((Be16(ip + 6) & 0x3fff) != 0 || ihl < 20 || total < ihl) continue;
    const unsigned char* l4 = ip + ihl;
    const std::size_t l4len = total - ihl;
    // Protocol 17 is UDP, with a fixed 8-byte header. A datagram without data is kept as an empty
    // string, unlike a TCP segment without data.
    if (ip[9] == 17 && l4len >= 8) {
      out.push_back({frame, true, Be16(l4), Be16(l4 + 2),
                     std::string(reinterpret_cast<const char*>(l4 + 8), l4len - 8)});
    } else if (ip[9] == 6 && l4len >= 20) {
      // The high four bits give the TCP header length in 32-bit words, options included: 0x50
      // gives 20 bytes, 0x80 gives 32.
      const std::size_t doff = (l4[12] >> 4) * 4u;
      // The last condition drops segments without data, such as plain acknowledgements; the first
      // two drop a header length that can't be right.
      if (doff < 20 || doff > l4len || doff == l4len) continue;
      out.push_back({frame, false, Be16(l4), Be16(l4 + 2),
                     std::string(reinterpret_cast<const char*>(l4 + doff), l4len - doff)});
    }
  }
  return out;
}

std::vector<Payload> Capture(const char* name) {
  const auto path = kCaptures / name;
  // An absent file gives an empty list, which the tests turn into a skip.
  if (!std::filesystem::exists(path)) return {};
  return ReadPayloads(path);
}

// "frame:METHOD" or "frame:status" for each payload that parses, space-separated.
std::string ParsedSummary(const std::vector<Payload>& payloads) {
  std::ostringstream s;
  for (const Payload& p : payloads) {
    auto m = Parse(p.bytes);
    // A refused payload leaves no entry, so a message wrongly refused and a stray packet wrongly
    // accepted both show up as a difference in the summary string.
    if (!m) continue;
    // Parse builds its header list on its own, so it is compared with the separate raw scan on
    // real traffic as well.
    EXPECT_EQ(m->headers, ExtractRawHeaders(p.bytes)) << p.frame;
    // The position is 0 until the first entry is written, which keeps a space from leading the
    // summary.
    if (s.tellp() > 0) s << ' ';
    s << p.frame << ':';
    if (m->kind == kKindRequest) {
      s << m->method;
    } else {
      s << m->status_code;
    }
  }
  return s.str();
}

// The expected parts of a From or To address. Port 0 means that the URI names no port.
struct Party {
  std::string display, user, host;
  int64_t port;
};

// The dissector's view of one message. The table below fills it by position, and many neighbouring
// fields are strings, so two of them swapped here would still compile and compare the wrong
// values.
struct Expected {
  int frame;
  std::string kind;  // method or status code
  std::string call_id;
  Party from;
  std::string from_tag;
  Party to;
  std::string to_tag;
  uint32_t cseq;
  std::string cseq_method;
  std::string contact;
  // One entry per Via value in message order, topmost first, in the parser's canonical text.
  std::vector<std::string> via;
  std::string user_agent;
  // Empty when the message has no such header, and the same holds for user_agent; Parse itself
  // refuses an empty Content-Type line.
  std::string content_type;
  std::size_t body_len;
};

TEST(CapturesTest, RtpRtcpSipUdpMatchesDissector) {
  const auto payloads = Capture("rtp_rtcp_sip_ipv4_udp.pcap");
  if (payloads.empty()) GTEST_SKIP() << "captures folder absent";
  // Fields as tshark 4 shows them (display names without their quotes).
  const std::vector<Expected> want = {
      {1,
       "INVITE",
       "12013223@200.57.7.195",
       {"", "", "200.57.7.195", 55061},
       "GR52RWG346-34",
       {"francisco@bestel.com", "francisco", "bestel.com", 55060},
       "",
       1,
       "INVITE",
       "sip:200.57.7.195:5060",
       {"SIP/2.0/UDP 200.57.7.195;branch=z9hG4bKff9b46fb055c0521cc24024da96cd290",
        "SIP/2.0/UDP 200.57.7.195:55061;branch=z9hG4bK291d90e31a47b225bd0ddff4353e9cc0"},
       "",
       "application/sdp",
       229},
      {2,
       "100",
       "12013223@200.57.7.195",
       {"", "", "200.57.7.195", 55061},
       "GR52RWG346-34",
       {"francisco@bestel.com", "francisco", "bestel.com", 55060},
       "298852044",
       1,
       "INVITE",
       "sip:francisco@200.57.7.204:5061",
       {"SIP/2.0/UDP 200.57.7.195;branch=z9hG4bKff9b46fb055c0521cc24024da96cd290",
        "SIP/2.0/UDP 200.57.7.195:55061;branch=z9hG4bK291d90e31a47b225bd0ddff4353e9cc0"},
       "",
       "",
       0},
      {3,
       "180",
       "12013223@200.57.7.195",
       {"", "", "200.57.7.195", 55061},
       "GR52RWG346-34",
       {"francisco@bestel.com", "francisco", "bestel.com", 55060},
       "298852044",
       1,
       "INVITE",
       "sip:francisco@200.57.7.204:5061",
       {"SIP/2.0/UDP 200.57.7.195;branch=z9hG4bKff9b46fb055c0521cc24024da96cd290",
        "SIP/2.0/UDP 200.57.7.195:55061;branch=z9hG4bK291d90e31a47b225bd0ddff4353e9cc0"},
       "",
       "",
       0},
      {152,
       "REGISTER",
       "46E1C3CB36304F84A020CF6DD3F96461@Verso.com",
       {"Ivan", "Ivan", "Verso.com", 0},
       "1516659370",
       {"Ivan", "Ivan", "Verso.com", 0},
       "",
       37764,
       "REGISTER",
       "sip:Ivan@200.57.7.205:5061",
       {"SIP/2.0/UDP 200.57.7.205:5061;rport;branch=z9hG4bKDC8595CD770E4317ACBC3B64CF5016C5"},
       "Verso Softphone release 1104w",
       "",
       0},
      {153,
       "200",
       "46E1C3CB36304F84A020CF6DD3F96461@Verso.com",
       {"Ivan", "Ivan", "Verso.com", 0},
       "1516659370",
       {"Ivan", "Ivan", "Verso.com", 0},
       "",
       37764,
       "REGISTER",
       "sip:Ivan@200.57.7.205:5061",
       {"SIP/2.0/UDP "
        "200.57.7.205:5061;received=200.57.7.205;rport=5061;branch="
        "z9hG4bKDC8595CD770E4317ACBC3B64CF5016C5"},
       "Verso Softphone release 1104w",
       "",
       0},
      {498,
       "200",
       "12013223@200.57.7.195",
       {"", "", "200.57.7.195", 55061},
       "GR52RWG346-34",
       {"francisco@bestel.com", "francisco", "bestel.com", 55060},
       "298852044",
       1,
       "INVITE",
       "sip:francisco@200.57.7.204:5061",
       {"SIP/2.0/UDP 200.57.7.195;branch=z9hG4bKff9b46fb055c0521cc24024da96cd290",
        "SIP/2.0/UDP 200.57.7.195:55061;branch=z9hG4bK291d90e31a47b225bd0ddff4353e9cc0"},
       "",
       "application/sdp",
       298},
      {517,
       "ACK",
       "12013223@200.57.7.195",
       {"", "", "200.57.7.195", 55061},
       "GR52RWG346-34",
       {"francisco@bestel.com", "francisco", "bestel.com", 55060},
       "298852044",
       1,
       "ACK",
       "sip:200.57.7.195:5060",
       {"SIP/2.0/UDP 200.57.7.195;branch=z9hG4bK0f496e3b6e7bd140e0b701071c1245ab",
        "SIP/2.0/UDP 200.57.7.195:55061;branch=z9hG4bKa829b54f167d2bb5b96662b4efa0bbc6"},
       "",
       "",
       0},
      {1724,
       "REGISTER",
       "D3A26FC3974B44ECB5A96E07282903E3@bestel.com",
       {"america", "francisco", "bestel.com", 0},
       "3848902025",
       {"america", "francisco", "bestel.com", 0},
       "",
       39241,
       "REGISTER",
       "sip:francisco@200.57.7.204:5061",
       {"SIP/2.0/UDP 200.57.7.204:5061;rport;branch=z9hG4bK4E76DAE7C5584B21BF8C5F687296CCA5"},
       "X-Lite release 1103m",
       "",
       0},
      {1727,
       "200",
       "D3A26FC3974B44ECB5A96E07282903E3@bestel.com",
       {"america", "francisco", "bestel.com", 0},
       "3848902025",
       {"america", "francisco", "bestel.com", 0},
       "",
       39241,
       "REGISTER",
       "sip:francisco@200.57.7.204:5061",
       {"SIP/2.0/UDP "
        "200.57.7.204:5061;received=200.57.7.204;rport=5061;branch="
        "z9hG4bK4E76DAE7C5584B21BF8C5F687296CCA5"},
       "X-Lite release 1103m",
       "",
       0},
      {2911,
       "REGISTER",
       "46E1C3CB36304F84A020CF6DD3F96461@Verso.com",
       {"Ivan", "Ivan", "Verso.com", 0},
       "1516659370",
       {"Ivan", "Ivan", "Verso.com", 0},
       "",
       37765,
       "REGISTER",
       "sip:Ivan@200.57.7.205:5061",
       {"SIP/2.0/UDP 200.57.7.205:5061;rport;branch=z9hG4bK360869027AEF4FB8ADE56EC7A775CACD"},
       "Verso Softphone release 1104w",
       "",
       0},
      {2912,
       "200",
       "46E1C3CB36304F84A020CF6DD3F96461@Verso.com",
       {"Ivan", "Ivan", "Verso.com", 0},
       "1516659370",
       {"Ivan", "Ivan", "Verso.com", 0},
       "",
       37765,
       "REGISTER",
       "sip:Ivan@200.57.7.205:5061",
       {"SIP/2.0/UDP "
        "200.57.7.205:5061;received=200.57.7.205;rport=5061;branch="
        "z9hG4bK360869027AEF4FB8ADE56EC7A775CACD"},
       "Verso Softphone release 1104w",
       "",
       0},
      {2964,
       "INVITE",
       "12015624@200.57.7.195",
       {"Ivan Alizade", "5514540002", "200.57.7.195", 55061},
       "GR52RWG346-34",
       {"francisco@bestel.com", "francisco", "bestel.com", 55060},
       "",
       1,
       "INVITE",
       "sip:200.57.7.195:5060",
       {"SIP/2.0/UDP 200.57.7.195;branch=z9hG4bK9a86043a5daf59f4e9afd83eff9fc6e8",
        "SIP/2.0/UDP 200.57.7.195:55061;branch=z9hG4bKf3abad1ad86c86fc9f3fae7f49548564"},
       "",
       "application/sdp",
       205},
      {2965,
       "100",
       "12015624@200.57.7.195",
       {"Ivan Alizade", "5514540002", "200.57.7.195", 55061},
       "GR52RWG346-34",
       {"francisco@bestel.com", "francisco", "bestel.com", 55060},
       "4098209679",
       1,
       "INVITE",
       "sip:francisco@200.57.7.204:5061",
       {"SIP/2.0/UDP 200.57.7.195;branch=z9hG4bK9a86043a5daf59f4e9afd83eff9fc6e8",
        "SIP/2.0/UDP 200.57.7.195:55061;branch=z9hG4bKf3abad1ad86c86fc9f3fae7f49548564"},
       "",
       "",
       0},
      {2967,
       "180",
       "12015624@200.57.7.195",
       {"Ivan Alizade", "5514540002", "200.57.7.195", 55061},
       "GR52RWG346-34",
       {"francisco@bestel.com", "francisco", "bestel.com", 55060},
       "4098209679",
       1,
       "INVITE",
       "sip:francisco@200.57.7.204:5061",
       {"SIP/2.0/UDP 200.57.7.195;branch=z9hG4bK9a86043a5daf59f4e9afd83eff9fc6e8",
        "SIP/2.0/UDP 200.57.7.195:55061;branch=z9hG4bKf3abad1ad86c86fc9f3fae7f49548564"},
       "",
       "",
       0},
  };
  // The first pass sorts out which datagrams parse, the second compares their fields. The map
  // points into payloads, which is const and so keeps the pointers valid.
  std::map<int, const Payload*> by_frame;
  int refused = 0;
  for (const Payload& p : payloads) {
    if (!p.udp) continue;
    if (Parse(p.bytes)) {
      by_frame[p.frame] = &p;
    } else {
      ++refused;
    }
  }
  // Equal counts here, together with the lookup of each wanted frame below, prove that the two
  // sets are the same: an extra accepted datagram breaks the count and a missing one breaks the
  // lookup.
  EXPECT_EQ(by_frame.size(), want.size());
  // A lower bound, not an exact count. It shows that the file really held plenty of other traffic
  // for the parser to turn away.
  EXPECT_GT(refused, 1400);  // RTP and RTCP
  for (const Expected& e : want) {
    // Adds the frame number to any failure in this round, since the checks below print just the
    // two values.
    SCOPED_TRACE("frame " + std::to_string(e.frame));
    // Must stop the test when the frame is missing: operator[] would then insert a null pointer,
    // and the next line would follow it.
    ASSERT_TRUE(by_frame.count(e.frame));
    auto m = Parse(by_frame[e.frame]->bytes);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->headers, ExtractRawHeaders(by_frame[e.frame]->bytes));
    // One text column serves both kinds of message: a request gives its method, a response its
    // code in decimal, such as "100" for frame 2.
    EXPECT_EQ(m->kind == kKindRequest ? m->method : std::to_string(m->status_code), e.kind);
    EXPECT_EQ(m->call_id, e.call_id);
    EXPECT_EQ(m->from.display_name, e.from.display);
    EXPECT_EQ(m->from.user, e.from.user);
    EXPECT_EQ(m->from.host, e.from.host);
    EXPECT_EQ(m->from.port, e.from.port);
    EXPECT_EQ(m->from_tag, e.from_tag);
    EXPECT_EQ(m->to.display_name, e.to.display);
    EXPECT_EQ(m->to.user, e.to.user);
    EXPECT_EQ(m->to.host, e.to.host);
    EXPECT_EQ(m->to.port, e.to.port);
    // An empty expected tag means that the header carries none, as in the INVITE of frame 1, which
    // opens the call before the other side has added its tag.
    EXPECT_EQ(m->to_tag, e.to_tag);
    EXPECT_EQ(m->cseq_num, e.cseq);
    EXPECT_EQ(m->cseq_method, e.cseq_method);
    // Guards the index in the next line; each message in the table has one Contact.
    ASSERT_EQ(m->contact.size(), 1u);
    EXPECT_EQ(m->contact[0].uri, e.contact);
    EXPECT_EQ(m->via, e.via);
    EXPECT_EQ(m->user_agent, e.user_agent);
    EXPECT_EQ(m->content_type, e.content_type);
    EXPECT_EQ(m->body.size(), e.body_len);
  }
}

TEST(CapturesTest, FaxCallUdpMatchesDissector) {
  const auto payloads = Capture("FAX-Call-t38-CA-TDM-SIP-FB-1.pcap");
  if (payloads.empty()) GTEST_SKIP() << "captures folder absent";
  // The SIP messages tshark finds; RTP, UDPTL, MGCP and H.248 must all be refused.
  EXPECT_EQ(
      ParsedSummary(payloads),
      "23:INVITE 24:INVITE 25:100 26:INVITE 27:INVITE 28:100 29:100 30:100 31:180 32:180 33:180 "
      "34:180 48:200 49:200 50:200 51:200 52:ACK 53:ACK 61:ACK 62:ACK 164:INVITE 165:100 "
      "166:INVITE 167:INVITE 168:100 169:100 172:200 173:200 176:INVITE 177:100 179:200 180:200 "
      "194:ACK 195:ACK 196:ACK 197:ACK 2680:OPTIONS 2681:OPTIONS 2682:OPTIONS 2683:OPTIONS "
      "2688:200 2689:200 2690:200 2691:200 3100:INVITE 3101:INVITE 3102:100 3103:100 3104:INVITE "
      "3105:100 3107:INVITE 3111:100 3112:488 3113:ACK 3114:488 3115:488 3116:488 3118:ACK "
      "3119:ACK 3120:ACK 3124:INVITE 3125:100 3126:INVITE 3127:INVITE 3128:INVITE 3129:100 "
      "3130:100 3134:100 3137:200 3138:200 3139:200 3140:200 3142:ACK 3143:ACK 3144:ACK 3145:ACK "
      "5454:OPTIONS 5455:OPTIONS 5456:OPTIONS 5458:OPTIONS 5466:200 5467:200 5468:200 5469:200 "
      "7195:BYE 7197:BYE 7198:BYE 7199:BYE 7206:200 7207:200 7208:200 7209:200");
  // Looks at the BYE requests alone. Responses to a BYE drop out as well, because their method is
  // empty and BYE appears in their CSeq. Each request must carry a single Reason with protocol
  // Q.850, cause 16 and the text "3".
  for (const Payload& p : payloads) {
    auto m = Parse(p.bytes);
    if (!m || m->method != "BYE") continue;
    EXPECT_EQ(m->reasons, (std::vector<ReasonHeader>{{"Q.850", 16, "3"}})) << p.frame;
  }
}

TEST(CapturesTest, SipOverTcpMatchesDissector) {
  const auto payloads = Capture("sip_ipv4_tcp.pcap");
  if (payloads.empty()) GTEST_SKIP() << "captures folder absent";
  // Each segment is parsed by itself with no stream reassembly, so this capture works because its
  // messages each fit in one segment. Segments without data were already left out by ReadPayloads.
  EXPECT_EQ(ParsedSummary(payloads), "3:INVITE 5:100 7:180 9:200 11:ACK 81:BYE 83:200");
}

}  // namespace
}  // namespace tavrel::sipmsg
