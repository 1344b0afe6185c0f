// The parser's grammar for addresses: URIs, name-addr values with their header parameters, and
// the splitting of comma-separated header values. Views into the message; nothing is copied.
// Pure functions, safe on any thread.
#pragma once

#include <optional>
#include <string_view>

#include "inline_vector.h"
#include "sipmsg/message.h"
#include "text.h"

namespace tavrel::sipmsg {

// Parses a URI: scheme ':' [user[':'password]'@'] host [':'port] [';'params] ['?'headers].
// The scheme is ASCII letters; the host is non-empty ("[...]" for IPv6); a port is 0..65535.
// Returns a short reason on failure, nullptr on success.
// With bare_ipv6, an unbracketed host that is a whole IPv6 address is accepted (ParseOptions).
const char* ParseURI(std::string_view uri, URIParts& out, bool bare_ipv6 = false);

// How an unbracketed host-and-port text splits when its host is an IPv6 address: the whole text
// when it parses as one address (two colons or more; no port then), or the first eight groups
// when they are written out in full (no "::", so nothing more can belong to the address) and a
// colon and a port follow. Nothing for every other text, ambiguous ones included.
struct BareIPv6 {
  std::string_view host;
  std::string_view port;  // empty when there is none
};
std::optional<BareIPv6> SplitBareIPv6(std::string_view hostport);

// The header parameters of one value, in order.
using ParamList = InlineVector<HeaderParam, 8>;

// One value of a From, To, Contact, Route or similar header.
struct NameAddr {
  std::string_view display_name;
  URIParts uri;
  ParamList params;
};

// Parses a name-addr ("Name" <uri>;p=v, Name <uri>, <uri>) or a bare URI (uri;p=v, whose
// parameters belong to the header) or the wildcard "*". out is overwritten; the capacity of
// out.params is reused. Returns a short reason on failure,
// nullptr on success.
const char* ParseNameAddr(std::string_view value, NameAddr& out, bool bare_ipv6 = false);

// Parses ";name[=value]" parameters; white space around ';' and '=' is allowed and a value may
// be a quoted string (given without its quotes). Empty pieces are skipped.
const char* ParseParams(std::string_view s, ParamList& out);

// Calls fn(piece) for each comma-separated piece of value, trimmed of space and tab; commas
// inside double quotes or angle brackets do not split. Returns false as soon as fn does.
template <typename Fn>
bool SplitCommas(std::string_view value, Fn&& fn);

// The quoted string at the start of s (s[0] == '"'): its length including both quotes, or 0
// when it is not closed. Backslash escapes the next byte.
std::size_t QuotedLen(std::string_view s);

template <typename Fn>
bool SplitCommas(std::string_view value, Fn&& fn) {
  if (value.find(',') == std::string_view::npos) return fn(text::TrimSpaceTab(value));
  std::size_t start = 0;
  bool in_angle = false;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '"') {
      const std::size_t q = QuotedLen(value.substr(i));
      if (q == 0) break;  // unclosed quote: the rest is one piece, the element parser rejects it
      i += q - 1;
    } else if (c == '<') {
      in_angle = true;
    } else if (c == '>') {
      in_angle = false;
    } else if (c == ',' && !in_angle) {
      if (!fn(text::TrimSpaceTab(value.substr(start, i - start)))) return false;
      start = i + 1;
    }
  }
  return fn(text::TrimSpaceTab(value.substr(start)));
}

}  // namespace tavrel::sipmsg
