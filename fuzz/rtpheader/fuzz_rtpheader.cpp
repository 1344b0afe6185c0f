// RTP header parsing over arbitrary datagrams: Parse never reads outside the input, and the
// payload ExtractPayload cuts lies inside it and is exactly payload_len long.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "rtp/header.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> d(data, size);
  const auto h = tavrel::rtp::Parse(d);
  if (!h) {
    if (size >= 12 && (data[0] >> 6) == 2) std::abort();  // only short or wrong-version fails
    return 0;
  }
  if (h->version != 2 || h->payload_len < 0) std::abort();
  const auto p = tavrel::rtp::ExtractPayload(d, *h);
  if (static_cast<int64_t>(p.size()) != h->payload_len) std::abort();
  if (!p.empty() && (p.data() < data || p.data() + p.size() > data + size)) std::abort();
  return 0;
}
