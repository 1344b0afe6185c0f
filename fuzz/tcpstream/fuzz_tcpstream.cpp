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

Limits limits() {
  Limits l;
  l.initialStreams = 2;
  l.maxStreams = 3;  // fewer than the flows, so eviction runs too
  l.maxHeldPerStream = 2048;
  l.maxSegmentsPerStream = 16;
  l.maxBufferedTotal = 8192;
  l.framer.maxLine = 128;
  l.framer.maxHeader = 512;
  l.framer.maxBody = 256;
  return l;
}

void check(bool ok) {
  if (!ok) __builtin_trap();
}

struct Collect : MessageSink {
  std::vector<std::vector<uint8_t>> msgs;
  size_t drops = 0;
  void deliver(std::vector<uint8_t>&& m) override { msgs.push_back(std::move(m)); }
  void dropped(DropReason) override { ++drops; }
};

void drain(MessageQueue& q, const Limits& l) {
  while (auto m = q.tryReceive()) {
    check(!m->empty());
    check(m->size() <= l.framer.maxHeader + static_cast<size_t>(l.framer.maxBody));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Limits l = limits();
  MessageQueue q(1 << 17);
  Assembler a(q, l);
  Framer pieces(l.framer);
  Collect piecesOut;
  std::vector<uint8_t> whole;

  struct FlowState {
    uint32_t src, dst;
    uint16_t srcPort, dstPort;
    uint32_t next;
  } flows[4] = {{1, 2, 1000, 5060, 0},
                {2, 1, 5060, 1000, 0x7FFFFFF0u},
                {3, 2, 1001, 5060, 0xFFFFFF00u},
                {2, 3, 5060, 1001, 12345}};
  int64_t now = 0;
  size_t i = 0;
  while (i + 4 <= size) {
    const uint8_t op = data[i];
    const uint8_t ageMs = data[i + 1];
    const auto offset = static_cast<int16_t>(data[i + 1] << 8 | data[i + 2]);
    const size_t len = std::min<size_t>(data[i + 3], size - i - 4);
    const uint8_t* payload = data + i + 4;
    i += 4 + len;
    now += kMs;
    FlowState& f = flows[op & 3];
    const int kind = (op >> 2) & 7;
    if (kind == 7) {
      a.FlushOlderThan(now - ageMs * kMs);
      check(a.StreamCount() <= static_cast<int64_t>(l.maxStreams));
      drain(q, l);
      continue;
    }
    packet::IPv4 ip;
    ip.src = f.src;
    ip.dst = f.dst;
    ip.protocol = 6;
    packet::TCP tcp;
    tcp.srcPort = f.srcPort;
    tcp.dstPort = f.dstPort;
    tcp.seq = f.next + static_cast<uint32_t>(static_cast<int32_t>(offset));
    tcp.flags = kind == 4   ? packet::TCP::kSYN
                : kind == 5 ? packet::TCP::kFIN | packet::TCP::kACK
                : kind == 6 ? packet::TCP::kRST
                            : packet::TCP::kACK | packet::TCP::kPSH;
    tcp.payload = {payload, len};
    a.Assemble(ip, tcp, now);
    f.next = tcp.seq + static_cast<uint32_t>(len) + (kind == 4 ? 1 : 0);

    const auto st = a.Stats();
    check(st.streams == a.StreamCount());
    check(st.streams <= static_cast<int64_t>(l.maxStreams));
    check(st.bufferedBytes <= l.maxBufferedTotal);
    drain(q, l);

    pieces.feed({payload, len}, piecesOut);
    whole.insert(whole.end(), payload, payload + len);
  }
  a.FlushAll();
  check(a.StreamCount() == 0);
  check(a.Stats().bufferedBytes == 0);
  drain(q, l);

  Framer once(l.framer);
  Collect onceOut;
  once.feed(whole, onceOut);
  check(onceOut.msgs == piecesOut.msgs);
  check(onceOut.drops == piecesOut.drops);
  return 0;
}
