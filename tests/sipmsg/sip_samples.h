// Sample SIP messages shared by the parser tests and benchmarks.
#pragma once

#include <string>
#include <string_view>

namespace tavrel::sipmsg::samples {

// A typical INVITE with an SDP offer, about 900 bytes.
inline std::string Invite() {
  // Built before the headers because Content-Length is computed from it. The count includes the
  // CRLF of the last line, 238 bytes for this text, so editing an SDP line needs no change to the
  // header.
  const std::string sdp =
      "v=0\r\n"
      "o=alice 2890844526 2890844526 IN IP4 192.0.2.10\r\n"
      "s=-\r\n"
      "c=IN IP4 192.0.2.10\r\n"
      "t=0 0\r\n"
      "m=audio 49170 RTP/AVP 0 8 101\r\n"
      "a=rtpmap:0 PCMU/8000\r\n"
      "a=rtpmap:8 PCMA/8000\r\n"
      "a=rtpmap:101 telephone-event/8000\r\n"
      "a=fmtp:101 0-16\r\n"
      "a=ptime:20\r\n"
      "a=sendrecv\r\n";
  // The literals merge into one before the first plus joins them to the std::string from
  // to_string. The "\r\n\r\n" ends the Content-Length line and adds the empty line before the
  // body.
  return "INVITE sip:bob@biloxi.example.com SIP/2.0\r\n"
         "Via: SIP/2.0/UDP pc33.atlanta.example.com:5060;branch=z9hG4bK776asdhds;rport\r\n"
         "Max-Forwards: 70\r\n"
         "To: Bob <sip:bob@biloxi.example.com>\r\n"
         "From: \"Alice Liddell\" <sip:alice@atlanta.example.com>;tag=1928301774\r\n"
         "Call-ID: a84b4c76e66710@pc33.atlanta.example.com\r\n"
         "CSeq: 314159 INVITE\r\n"
         "Contact: <sip:alice@192.0.2.10:5060;transport=udp>\r\n"
         "Allow: INVITE, ACK, CANCEL, OPTIONS, BYE, REFER, NOTIFY\r\n"
         "Supported: replaces, timer\r\n"
         "User-Agent: Example Phone 1.2.3\r\n"
         "Content-Type: application/sdp\r\n"
         "Content-Length: " +
         std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
}

// A 200 OK to a BYE, without body.
inline std::string OKNoBody() {
  // Reuses the Call-ID and From tag of Invite(). The Via header spans two literals with no CRLF
  // between them, so it stays one line; the last CRLF is the empty line that ends the headers.
  return "SIP/2.0 200 OK\r\n"
         "Via: SIP/2.0/UDP "
         "pc33.atlanta.example.com:5060;branch=z9hG4bKnashds7;received=192.0.2.10\r\n"
         "To: Bob <sip:bob@biloxi.example.com>;tag=a6c85cf\r\n"
         "From: \"Alice Liddell\" <sip:alice@atlanta.example.com>;tag=1928301774\r\n"
         "Call-ID: a84b4c76e66710@pc33.atlanta.example.com\r\n"
         "CSeq: 231 BYE\r\n"
         "Content-Length: 0\r\n"
         "\r\n";
}

}  // namespace tavrel::sipmsg::samples
