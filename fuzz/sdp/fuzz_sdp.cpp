// SDP Parse on arbitrary bytes: it must return a description or an error, never crash, and a
// description must keep the promises of its fields.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "sdp/sdp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r = tavrel::sdp::Parse(std::span<const uint8_t>(data, size));
  if (!r) {
    if (r.error().Text().empty()) std::abort();
    return 0;
  }
  for (const auto& m : r->streams) {
    if (m.direction.empty() || m.type.empty() || m.codecs.size() > size) std::abort();
  }
  return 0;
}
