// Feeds Defragmenter::Process and ProcessIPv6 a sequence of IPv4 and IPv6 fragments described by
// the input, with small bounds so that eviction, the memory bound and age discards are all
// reached, for both families in the one table.
//
// Each record: flags (bit 0 more fragments, bit 1 don't fragment (IPv6: no fragment header),
// bits 2-3 source, bit 4 TCP instead of UDP, bits 5-6 identification, bit 7 discard trains
// older than 30 s), 2 bytes of fragment offset (13 bits), 1 byte of data length, 1 byte whose
// low 7 bits are the seconds to advance and whose high bit makes the record IPv6, then the
// data. An IPv6 record's data starts with the fragmentable part, so extension headers in it are
// walked after reassembly.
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

tavrel::packet::Packet Raw(std::vector<uint8_t> frame, int64_t now) {
  tavrel::packet::Metadata meta;
  meta.timestamp_ns = now;
  meta.capture_length = meta.length = static_cast<uint32_t>(frame.size());
  return {std::move(frame), tavrel::packet::kLinkRaw, meta};
}

tavrel::packet::Packet IPv4Frame(uint8_t flags, uint16_t offset, const uint8_t* payload, size_t len,
                                 int64_t now) {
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
  return Raw(std::move(frame), now);
}

tavrel::packet::Packet IPv6Frame(uint8_t flags, uint16_t offset, const uint8_t* payload, size_t len,
                                 int64_t now) {
  const bool fragment = (flags & 2) == 0;
  const size_t head = 40 + (fragment ? 8 : 0);
  std::vector<uint8_t> frame(head + len);
  frame[0] = 0x60;
  frame[4] = static_cast<uint8_t>((head - 40 + len) >> 8);
  frame[5] = static_cast<uint8_t>(head - 40 + len);
  const uint8_t upper = (flags & 0x10) ? 6 : 17;
  frame[6] = fragment ? 44 : upper;
  frame[7] = 64;
  frame[8] = 0xfe;
  frame[9] = 0x80;
  frame[23] = static_cast<uint8_t>(1 + ((flags >> 2) & 3));
  frame[24] = 0xfe;
  frame[25] = 0x80;
  frame[39] = 2;
  if (fragment) {
    frame[40] = upper;
    const uint16_t field = static_cast<uint16_t>((offset << 3) | (flags & 1));
    frame[42] = static_cast<uint8_t>(field >> 8);
    frame[43] = static_cast<uint8_t>(field);
    frame[47] = static_cast<uint8_t>((flags >> 5) & 3);
  }
  std::copy(payload, payload + len, frame.begin() + static_cast<ptrdiff_t>(head));
  return Raw(std::move(frame), now);
}

// Every byte of a whole datagram must be readable.
void Readable(tavrel::packet::Bytes b) {
  uint32_t sum = 0;
  for (uint8_t x : b) sum += x;
  Check(sum <= 255 * b.size());
}

void CheckIPv4(Defragmenter& d, const tavrel::packet::Packet& p) {
  const auto r = d.Process(p);
  if (r && r->has_value()) {
    const auto& ip = **r;
    Check(ip.header.size() + ip.payload.size() <= 65535 + 40);
    Readable(ip.payload);
  }
}

void CheckIPv6(Defragmenter& d, const tavrel::packet::Packet& p) {
  const auto r = d.ProcessIPv6(p);
  if (r && r->has_value()) {
    const auto& ip = **r;
    Check(!ip.IsFragment());
    Check(ip.header.size() + ip.payload.size() <= 65535 + 40);
    Readable(ip.header);
    Readable(ip.payload);
  }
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
    now += int64_t{data[at + 4] & 0x7F} * 1'000'000'000;
    const bool v6 = (data[at + 4] & 0x80) != 0;
    const uint8_t* payload = data + at + 5;
    at += 5 + len;

    if (v6) {
      CheckIPv6(d, IPv6Frame(flags, offset, payload, len, now));
    } else {
      CheckIPv4(d, IPv4Frame(flags, offset, payload, len, now));
    }
    if (flags & 0x80) d.DiscardOlderThan(tavrel::base::FromUnixNanos(now) - d.MaxAge());
    Check(d.TrainCount() <= limits.max_trains);
    Check(d.ChargedBytes() <= limits.max_bytes);
  }
  return 0;
}
