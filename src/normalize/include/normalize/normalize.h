// Host normalisation: reduces the host part of a SIP URI to the value that names a party of a
// call in metric labels and cluster messages.
//
// An IP literal becomes its canonical text (dotted decimal for IPv4 and IPv4-mapped IPv6,
// RFC 5952 for other IPv6; a bracketed IPv6 host as SIP writes it loses its brackets); a host
// name becomes its registered domain under the Public Suffix List (pbx1.example.com ->
// example.com). No case folding anywhere. Pure function, safe on any thread; the suffix list is
// loaded once, on first use.
#pragma once

#include <string>
#include <string_view>

namespace tavrel::normalize {

std::string Host(std::string_view host);

// The public suffix plus one label of host (after dropping a trailing ":port"); when the lookup
// refuses the name, its last two dot-separated pieces, or the name itself when it has at most
// two. Exposed for tests.
std::string RegisteredDomain(std::string_view host);

}  // namespace tavrel::normalize
