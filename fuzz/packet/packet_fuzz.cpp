// Frame decoding over hostile bytes: the first byte picks the link type, the rest is the
// frame. Every view a packet exposes, IPv6 extension headers walked included, must lie inside
// its frame.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "packet/packet.h"

namespace {

using tavrel::packet::Bytes;

void Within(Bytes inner, Bytes outer) {
  if (inner.empty()) return;
  if (inner.data() < outer.data() || inner.data() + inner.size() > outer.data() + outer.size()) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrel::packet;
  if (size == 0) return 0;
  static constexpr int kTypes[] = {kLinkEthernet, kLinkLinuxSLL, kLinkLinuxSLL2, kLinkRaw,
                                   kLinkRawAlt12, kLinkRawAlt14, kLinkNull,      kLinkLoop};
  const int link_type = kTypes[data[0] % (sizeof kTypes / sizeof kTypes[0])];
  Metadata meta;
  meta.capture_length = meta.length = static_cast<uint32_t>(size - 1);
  const Packet p(std::vector<uint8_t>(data + 1, data + size), link_type, meta);
  const Bytes frame = p.data();
  if (const auto& ip = p.IPv4Layer()) {
    Within(ip->header, frame);
    Within(ip->payload, frame);
    if (const auto& u = p.UDPLayer()) Within(u->payload, ip->payload);
    if (const auto& t = p.TCPLayer()) Within(t->payload, ip->payload);
  }
  if (const auto& ip = p.IPv6Layer()) {
    Within(ip->header, frame);
    Within(ip->payload, frame);
    if (!p.IsIPv6()) std::abort();
  }
  // The same layers over a bare view, as the defragmenter uses them.
  const Bytes raw(data + 1, size - 1);
  if (const auto ip = DecodeIPv4(raw)) Within(ip->payload, raw);
  if (const auto ip = DecodeIPv6(raw)) {
    Within(ip->header, raw);
    Within(ip->payload, raw);
  }
  if (const auto u = DecodeUDP(raw)) Within(u->payload, raw);
  if (const auto t = DecodeTCP(raw)) Within(t->payload, raw);
  return 0;
}
