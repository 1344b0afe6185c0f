// ip_text: canonical text of IP addresses, written into caller buffers (no allocation), and
// IPv6 literal parsing.
//
// The canonical forms are the ones the system labels addresses with: dotted decimal for IPv4
// and for IPv4-mapped IPv6 (::ffff:a.b.c.d names the IPv4 endpoint), RFC 5952 for every other
// IPv6 address (lower-case hex, leading zeros dropped, the longest run of two or more zero
// groups, the first on a tie, written as "::"). Pure functions, safe on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tavrel::base {

using IPv6Bytes = std::array<uint8_t, 16>;

// Room for the longest text either function writes, with a spare byte.
inline constexpr size_t kMaxIPText = 48;
using IPTextBuffer = std::array<char, kMaxIPText>;

// Dotted decimal of a host-order IPv4 address, in buf.
std::string_view FormatIPv4(uint32_t ip, IPTextBuffer& buf);

// True for ::ffff:0:0/96.
bool IsIPv4Mapped(const IPv6Bytes& a);
// The host-order IPv4 address inside a mapped address.
uint32_t MappedIPv4(const IPv6Bytes& a);

// Canonical text of an IPv6 address (dotted decimal when it is IPv4-mapped), in buf.
std::string_view FormatIPv6(const IPv6Bytes& a, IPTextBuffer& buf);

// The address of an IPv6 literal in any RFC 4291 text form (with or without an embedded IPv4
// part); no brackets, zone or port. Nothing for anything else.
std::optional<IPv6Bytes> ParseIPv6(std::string_view text);

}  // namespace tavrel::base
