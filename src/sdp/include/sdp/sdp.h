// SDP media extraction: reduces an SDP body to where each media stream goes, in which
// direction, with which codecs, and whether the offer asks that no RTP proxy be inserted.
//
// Parse is stateless and safe on any thread. The result owns its strings; nothing refers back
// into the body. The line grammar is checked strictly: a body that breaks it fails as a whole
// and none of its media lines is used.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavrel::sdp {

struct Codec {
  uint8_t payload_type = 0;
  std::string name;         // as written in the rtpmap, else from the static table, else ""
  uint32_t clock_rate = 0;  // from the rtpmap, else from the static table, else 0
  friend bool operator==(const Codec&, const Codec&) = default;
};

struct MediaStream {
  std::string type;           // audio, video, text, application or message
  uint16_t port = 0;          // port of the m= line (before any "/count")
  std::string addr;           // media c= address, else the session c= address, else ""
  std::string direction;      // media direction attribute, else the session one, else "sendrecv"
  std::vector<Codec> codecs;  // usable payload formats in m= order, each once
  bool no_proxy = false;      // a=nortpproxy:yes (any case) in this media section
  friend bool operator==(const MediaStream&, const MediaStream&) = default;
};

struct SessionDescription {
  std::string origin;  // unicast address of the o= line
  std::vector<MediaStream> streams;
  friend bool operator==(const SessionDescription&, const SessionDescription&) = default;
};

// The media address of a stream's host and port: "host:port", the host in brackets when it
// holds a colon. With ipv6, a host that is an IPv6 literal (c=IN IP6) is written in canonical
// text (RFC 5952), and an IPv4-mapped one (::ffff:a.b.c.d) as the IPv4 endpoint it names;
// without, the host is taken as written.
std::string MediaAddress(std::string_view host, uint16_t port, bool ipv6);

// Errors: "empty SDP body" for no bytes; "parse SDP: <cause>" when the body breaks the grammar.
base::Result<SessionDescription> Parse(std::span<const uint8_t> body);
base::Result<SessionDescription> Parse(std::string_view body);

}  // namespace tavrel::sdp
