// RTP fixed-header parsing (RFC 3550) and payload extraction.
//
// Parse reads the 12-byte fixed header of one UDP datagram; the CSRC list and the extension
// contents are skipped, never read. The header length (12 + 4*CC, plus the extension when it
// fits) and the padding length (the last byte when P is set) are computed in one place and used
// by both Parse and ExtractPayload, so a lying length only makes the payload empty, never reads
// outside the datagram. Pure functions over caller-owned bytes; safe on any thread.
#pragma once

#include <cstdint>
#include <span>

#include "base/error.h"

namespace tavrel::rtp {

// The parsed fixed header, passed by value.
struct Header {
  uint8_t version = 0;  // always 2 in a header returned by Parse
  bool padding = false;
  bool extension = false;
  bool marker = false;
  uint8_t payload_type = 0;
  uint16_t sequence_number = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  uint8_t csrc_count = 0;
  // Datagram length minus header length minus padding length when positive, else 0.
  int64_t payload_len = 0;
};

// Fails with "rtp: payload too short (%d bytes)" below 12 bytes and "rtp: unsupported version
// %d" when the version is not 2. Nothing else is checked. Allocates only on failure.
base::Result<Header> Parse(std::span<const uint8_t> datagram);

// The payload of datagram as a view into it (empty when the header and padding leave nothing).
// h must come from Parse of the same datagram.
std::span<const uint8_t> ExtractPayload(std::span<const uint8_t> datagram, const Header& h);

}  // namespace tavrel::rtp
