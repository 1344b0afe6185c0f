// Framing throughput over realistic SIP text, the assembler's per-segment cost, and the heap
// that 10 000 concurrent idle streams take.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tcpstream/assembler.h"
#include "tcpstream/framer.h"

namespace tavrel::tcpstream {
namespace {

// A call's worth of signalling: INVITE with SDP, 100, 180, 200 with SDP, ACK, BYE, 200.
std::string SIPText() {
  // Holds all the headers that the messages share, not just Via.
  const std::string via =
      "Via: SIP/2.0/TCP 10.1.2.3:5060;branch=z9hG4bK776asdhds;rport\r\n"
      "Max-Forwards: 70\r\n"
      "From: \"Alice\" <sip:alice@atlanta.example.com>;tag=1928301774\r\n"
      "To: <sip:bob@biloxi.example.com>\r\n"
      "Call-ID: a84b4c76e66710@pc33.atlanta.example.com\r\n";
  const std::string sdp =
      "v=0\r\no=alice 2890844526 2890844526 IN IP4 10.1.2.3\r\ns=-\r\nc=IN IP4 10.1.2.3\r\n"
      "t=0 0\r\nm=audio 49170 RTP/AVP 0 8 101\r\na=rtpmap:0 PCMU/8000\r\n"
      "a=rtpmap:8 PCMA/8000\r\na=rtpmap:101 telephone-event/8000\r\na=sendrecv\r\n";
  auto msg = [&](const std::string& start, const std::string& cseq, const std::string& body) {
    std::string m = start + "\r\n" + via + "CSeq: " + cseq + "\r\n" +
                    "Contact: <sip:alice@10.1.2.3:5060;transport=tcp>\r\n" +
                    "User-Agent: bench/1.0\r\n";
    if (!body.empty()) m += "Content-Type: application/sdp\r\n";
    // Over TCP this length is what marks the end of a message, so it is computed from the body; a
    // wrong value would shift the start of every message after it.
    m += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return m;
  };
  return msg("INVITE sip:bob@biloxi.example.com SIP/2.0", "1 INVITE", sdp) +
         msg("SIP/2.0 100 Trying", "1 INVITE", "") + msg("SIP/2.0 180 Ringing", "1 INVITE", "") +
         msg("SIP/2.0 200 OK", "1 INVITE", sdp) +
         msg("ACK sip:bob@10.1.2.4:5060 SIP/2.0", "1 ACK", "") +
         msg("BYE sip:bob@10.1.2.4:5060 SIP/2.0", "2 BYE", "") + msg("SIP/2.0 200 OK", "2 BYE", "");
}

// Counts messages and drops them; touching the data pointer keeps the compiler from treating the
// message as unused.
struct CountSink : MessageSink {
  size_t messages = 0;
  void Deliver(std::vector<uint8_t>&& m) override {
    benchmark::DoNotOptimize(m.data());
    ++messages;
  }
};

// Frames 64 calls of SIP text handed over in 1460-byte segments (as off the wire).
void BM_Framer_Frame(benchmark::State& state) {
  std::string text;
  for (int i = 0; i < 64; ++i) text += SIPText();
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const size_t seg = static_cast<size_t>(state.range(0));
  // One framer serves all iterations. That works because the text ends on a message boundary, so
  // the next pass starts with a new message and no leftover bytes.
  Framer f;
  CountSink sink;
  for (auto _ : state) {
    for (size_t off = 0; off < text.size(); off += seg) {
      // The last piece is shorter when the size does not divide evenly: 3000 bytes at 1460 would
      // go in as 1460, 1460 and 80. Segment borders fall anywhere in a message, so the framer has
      // to join pieces.
      f.Feed({p + off, std::min(seg, text.size() - off)}, sink);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["msgs"] =
      benchmark::Counter(static_cast<double>(sink.messages), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Framer_Frame)->Arg(1460)->Arg(64 * 1024);

packet::IPv4 IPOf(uint32_t src, uint32_t dst) {
  packet::IPv4 ip;
  ip.src = src;
  ip.dst = dst;
  // 6 is the IP protocol number of TCP.
  ip.protocol = 6;
  return ip;
}

// In-order segments of one connection through the assembler onto the queue (drained on the
// same thread, so the cross-thread hand-off is not part of the figure).
void BM_Assembler_InOrder(benchmark::State& state) {
  const std::string text = SIPText();
  MessageQueue q(4096);
  Assembler a(q);
  const packet::IPv4 ip = IPOf(0x0A000001, 0x0A000002);
  packet::TCP tcp;
  tcp.src_port = 40000;
  tcp.dst_port = 5060;
  tcp.flags = packet::TCP::kSYN;
  a.Assemble(ip, tcp, 0);
  // The SYN takes up one sequence number, so the first data byte is number 1.
  uint32_t seq = 1;
  int64_t ts = 0;
  tcp.flags = packet::TCP::kACK | packet::TCP::kPSH;
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  for (auto _ : state) {
    for (size_t off = 0; off < text.size(); off += 1460) {
      const size_t n = std::min<size_t>(1460, text.size() - off);
      tcp.seq = seq;
      tcp.payload = {p + off, n};
      a.Assemble(ip, tcp, ++ts);
      // Carries on across iterations, so every segment continues the same connection; the unsigned
      // addition wraps at 2^32 just as TCP sequence numbers do.
      seq += static_cast<uint32_t>(n);
    }
    // Emptied after each pass of seven messages, which keeps the queue far below its 4096 places.
    while (q.TryReceive()) {
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Assembler_InOrder);

// Heap taken by 10 000 idle streams (each opened by a SYN and carrying one finished message),
// measured with mallinfo2 around their creation.
void BM_Assembler_IdleStreams(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::string msg = "OPTIONS sip:x SIP/2.0\r\nContent-Length: 0\r\n\r\n";
  const auto* p = reinterpret_cast<const uint8_t*>(msg.data());
  double bytes = 0;
  for (auto _ : state) {
    // Created before the first heap reading, so what the queue allocates at construction is not
    // charged to the streams.
    MessageQueue q(256);
    malloc_trim(0);
    const size_t before = mallinfo2().uordblks;
    {
      Assembler a(q);
      packet::TCP tcp;
      tcp.dst_port = 5060;
      for (int i = 0; i < n; ++i) {
        // Each stream needs its own address and port pair. Ports run from 1024 to 61023, which
        // fits 16 bits, and stream 60000 starts again at 1024 with the next source address.
        const packet::IPv4 ip = IPOf(0x0A000000 + static_cast<uint32_t>(i / 60000), 0x0A100001);
        tcp.src_port = static_cast<uint16_t>(1024 + i % 60000);
        tcp.seq = 100;
        tcp.flags = packet::TCP::kSYN;
        // tcp is reused, so the message of the previous stream must be cleared from the SYN.
        tcp.payload = {};
        a.Assemble(ip, tcp, i);
        // One past the SYN's 100, so the message is in order and can be delivered at once.
        tcp.seq = 101;
        tcp.flags = packet::TCP::kACK | packet::TCP::kPSH;
        tcp.payload = {p, msg.size()};
        a.Assemble(ip, tcp, i);
        // Drained per stream, so that the 256 places do not fill up and finished messages waiting
        // in the queue do not count as stream memory.
        while (q.TryReceive()) {
        }
      }
      // Fewer streams than n would make the figure per stream too low.
      if (a.StreamCount() != n) state.SkipWithError("streams were lost");
      // Read while the assembler is still alive; after the closing brace its streams would be
      // gone.
      bytes = static_cast<double>(mallinfo2().uordblks - before);
    }
  }
  // Each iteration overwrites bytes, so the last one is reported.
  state.counters["heap_bytes"] = bytes;
  state.counters["bytes_per_stream"] = bytes / n;
}
BENCHMARK(BM_Assembler_IdleStreams)->Arg(10000)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavrel::tcpstream

BENCHMARK_MAIN();
