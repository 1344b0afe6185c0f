// Feeds segment sequences (flags, sequence numbers, payload) to the assembler and checks its
// bounds after every step; frames the concatenated payloads both in one piece and in the
// input's pieces and checks that the framer gives the same messages either way.
//
// Input: a list of records. Byte 0: flow (bits 0-1) and kind (bits 2-4: 0-3 data, 4 SYN,
// 5 FIN, 6 RST, 7 flush). Bytes 1-2: sequence offset from the flow's next byte (signed; a
// flush uses byte 1 as its age in milliseconds). Byte 3: payload length, payload follows.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tcpstream/assembler.h"
#include "tcpstream/framer.h"

namespace {

using namespace tavrel;
using namespace tavrel::tcpstream;

constexpr int64_t kMs = 1'000'000;

Limits SmallLimits() {
  Limits l;
  l.initial_streams = 2;
  l.max_streams = 3;  // fewer than the flows, so eviction runs too
  l.max_held_per_stream = 2048;
  l.max_segments_per_stream = 16;
  l.max_buffered_total = 8192;
  l.framer.max_line = 128;
  l.framer.max_header = 512;
  l.framer.max_body = 256;
  return l;
}

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

struct Collect : MessageSink {
  std::vector<std::vector<uint8_t>> msgs;
  size_t drops = 0;
  void Deliver(std::vector<uint8_t>&& m) override { msgs.push_back(std::move(m)); }
  void Dropped(DropReason) override { ++drops; }
};

void Drain(MessageQueue& q, const Limits& l) {
  while (auto m = q.TryReceive()) {
    Check(!m->bytes.empty());
    Check(m->bytes.size() <= l.framer.max_header + static_cast<size_t>(l.framer.max_body));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Limits l = SmallLimits();
  MessageQueue q(1 << 17);
  Assembler a(q, l);
  Framer pieces(l.framer);
  Collect pieces_out;
  std::vector<uint8_t> whole;

  struct FlowState {
    uint32_t src, dst;
    uint16_t src_port, dst_port;
    uint32_t next;
  } flows[4] = {{1, 2, 1000, 5060, 0},
                {2, 1, 5060, 1000, 0x7FFFFFF0u},
                {3, 2, 1001, 5060, 0xFFFFFF00u},
                {2, 3, 5060, 1001, 12345}};
  int64_t now = 0;
  size_t i = 0;
  while (i + 4 <= size) {
    const uint8_t op = data[i];
    const uint8_t age_ms = data[i + 1];
    const auto offset = static_cast<int16_t>(data[i + 1] << 8 | data[i + 2]);
    const size_t len = std::min<size_t>(data[i + 3], size - i - 4);
    const uint8_t* payload = data + i + 4;
    i += 4 + len;
    now += kMs;
    FlowState& f = flows[op & 3];
    const int kind = (op >> 2) & 7;
    if (kind == 7) {
      a.FlushOlderThan(now - age_ms * kMs);
      Check(a.StreamCount() <= static_cast<int64_t>(l.max_streams));
      Drain(q, l);
      continue;
    }
    packet::IPv4 ip;
    ip.src = f.src;
    ip.dst = f.dst;
    ip.protocol = 6;
    packet::TCP tcp;
    tcp.src_port = f.src_port;
    tcp.dst_port = f.dst_port;
    tcp.seq = f.next + static_cast<uint32_t>(static_cast<int32_t>(offset));
    tcp.flags = kind == 4   ? packet::TCP::kSYN
                : kind == 5 ? packet::TCP::kFIN | packet::TCP::kACK
                : kind == 6 ? packet::TCP::kRST
                            : packet::TCP::kACK | packet::TCP::kPSH;
    tcp.payload = {payload, len};
    a.Assemble(ip, tcp, now);
    f.next = tcp.seq + static_cast<uint32_t>(len) + (kind == 4 ? 1 : 0);

    const auto st = a.Stats();
    Check(st.streams == a.StreamCount());
    Check(st.streams <= static_cast<int64_t>(l.max_streams));
    Check(st.buffered_bytes <= l.max_buffered_total);
    Drain(q, l);

    pieces.Feed({payload, len}, pieces_out);
    whole.insert(whole.end(), payload, payload + len);
  }
  a.FlushAll();
  Check(a.StreamCount() == 0);
  Check(a.Stats().buffered_bytes == 0);
  Drain(q, l);

  Framer once(l.framer);
  Collect once_out;
  once.Feed(whole, once_out);
  Check(once_out.msgs == pieces_out.msgs);
  Check(once_out.drops == pieces_out.drops);
  return 0;
}
