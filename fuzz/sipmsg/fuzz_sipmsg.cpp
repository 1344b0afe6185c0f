// Feeds arbitrary bytes to Parse() and to the scans it is built from. Besides crashes and
// sanitizer findings it checks that a parsed message keeps the invariants callers rely on:
// Headers equal the raw scan of the same bytes, the body is a part of the input, every error
// carries the "parse SIP: " prefix.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sipmsg/message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrel::sipmsg;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = Parse(std::span<const std::uint8_t>(data, size));
  if (!m) {
    if (m.error().Text().rfind("parse SIP: ", 0) != 0) __builtin_trap();
  } else {
    if (m->headers != ExtractRawHeaders(text)) __builtin_trap();
    if (m->body.size() > size) __builtin_trap();
    if (!m->body.empty() && text.find(m->body) == std::string_view::npos) __builtin_trap();
    if ((m->kind == kKindRequest) == m->method.empty()) __builtin_trap();
  }
  (void)ParseReasonHeader(text);
  return 0;
}
