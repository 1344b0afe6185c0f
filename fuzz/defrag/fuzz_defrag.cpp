// Feeds Defragmenter::Process a sequence of IPv4 fragments described by the input, with small
// bounds so that eviction, the memory bound and age discards are all reached.
//
// Each record: flags (bit 0 more fragments, bit 1 don't fragment, bits 2-3 source, bit 4 TCP
// instead of UDP, bits 5-6 identification, bit 7 discard trains older than 30 s), 2 bytes of
// fragment offset (13 bits), 1 byte of data length, 1 byte of seconds to advance, then the data.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "defrag/defrag.h"

namespace {

using tavrel::defrag::Defragmenter;
using tavrel::defrag::Limits;

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Limits limits{.max_trains = 8, .max_bytes = 16 * 1024};
  Defragmenter d(std::chrono::seconds(30), limits);
  int64_t now = int64_t{1'700'000'000} * 1'000'000'000;
  size_t at = 0;
  while (size - at >= 5) {
    const uint8_t flags = data[at];
    const uint16_t offset = static_cast<uint16_t>(((data[at + 1] << 8) | data[at + 2]) & 0x1FFF);
    const size_t len = std::min<size_t>(data[at + 3], size - at - 5);
    now += int64_t{data[at + 4]} * 1'000'000'000;
    const uint8_t* payload = data + at + 5;
    at += 5 + len;

    std::vector<uint8_t> frame(20 + len);
    frame[0] = 0x45;
    frame[2] = static_cast<uint8_t>((20 + len) >> 8);
    frame[3] = static_cast<uint8_t>(20 + len);
    frame[5] = static_cast<uint8_t>((flags >> 5) & 3);
    const uint16_t frag =
        static_cast<uint16_t>(((flags & 1) ? 0x2000 : 0) | ((flags & 2) ? 0x4000 : 0) | offset);
    frame[6] = static_cast<uint8_t>(frag >> 8);
    frame[7] = static_cast<uint8_t>(frag);
    frame[8] = 64;
    frame[9] = (flags & 0x10) ? 6 : 17;
    frame[12] = 10;
    frame[15] = static_cast<uint8_t>(1 + ((flags >> 2) & 3));
    frame[16] = 10;
    frame[19] = 2;
    std::copy(payload, payload + len, frame.begin() + 20);

    tavrel::packet::Metadata meta;
    meta.timestamp_ns = now;
    meta.capture_length = meta.length = static_cast<uint32_t>(frame.size());
    const tavrel::packet::Packet p(std::move(frame), tavrel::packet::kLinkRaw, meta);
    const auto r = d.Process(p);
    if (r && r->has_value()) {
      const auto& ip = **r;
      Check(ip.header.size() + ip.payload.size() <= 65535 + 40);
      uint32_t sum = 0;
      for (uint8_t b : ip.payload) sum += b;  // every byte must be readable
      Check(sum <= 255 * ip.payload.size());
    }
    if (flags & 0x80) d.DiscardOlderThan(tavrel::base::FromUnixNanos(now) - d.MaxAge());
    Check(d.TrainCount() <= limits.max_trains);
    Check(d.ChargedBytes() <= limits.max_bytes);
  }
  return 0;
}
