// Drives the correlator and its flow trackers with hostile packet trains: any header field,
// payload length, payload type, SSRC count, arrival time (backwards, huge gaps) and clock rate,
// mixed with call-state, call-ended, finalize and flush events.
//
// Input: a list of records. Each starts with an op byte; the low two bits choose the op:
//   0 packet: 8-byte arrival delta (ns, signed), 1-byte address index, 1-byte length, datagram
//   1 call-state "answered" at the current time, 2 finalize, 3 flush at the current time.
// Only the first kMaxRecords records count, and only the first kMaxFlushes flushes: an event is
// one byte, a flush walks the whole address table, and inputs made of thousands of flushes cost
// milliseconds each while reaching nothing that a few do not. A run of call states is applied
// when the next record of another kind (or the end) comes, once per call it names: every state
// in a run carries the same time and meets the same clock, so this leaves the correlator exactly
// as applying each one would. The corpus had drifted to a hundred states per input, each one an
// operation queued and applied, most of the run and nothing reached that the few do not.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "base/clock.h"
#include "correlator.h"
#include "metrics/metrics.h"
#include "rtp/header.h"
#include "rtp/media_addr.h"
#include "store/store.h"

namespace {

using namespace tavrel;

constexpr int kMaxRecords = 512;
constexpr int kMaxFlushes = 8;

// What every input starts from, built once (the inputs only read it): three addresses, two
// calls, and the announcements that register them.
struct Setup {
  std::array<std::string, 3> addrs{"10.0.0.1:4000", "10.0.0.2:4002", "10.0.0.3:4004"};
  std::array<rtp::MediaAddr, 3> dsts;
  std::array<std::string, 2> calls{"call-a", "call-b"};
  std::array<store::PortsNewMsg, 3> announced;
  std::array<store::CallStateMsg, 2> answered{
      {{calls[0], "answered", 0}, {calls[1], "answered", 0}}};

  Setup() {
    for (size_t i = 0; i < addrs.size(); ++i) dsts[i] = *rtp::MediaAddr::FromText(addrs[i]);
    for (size_t i = 0; i < 2; ++i) {
      store::PortsNewMsg& msg = announced[i];
      msg.call_id = calls[i];
      msg.addrs = {addrs[i], "[2001:db8::1]:4000"};
      msg.pt_map = {{0, {"PCMU", 0}},     {8, {"pcma", 4294967295u}}, {13, {"CN", 8000}},
                    {18, {"G729", 1}},    {96, {"", 48000}},          {127, {"unknown", 90000}},
                    {200, {"PCMU", 8000}}};
      msg.side = "caller";
      msg.direction = "sendrecv";
    }
    // The third address belongs to call-a as well: the callee's, announced on hold and without
    // payload types.
    announced[2] =
        store::PortsNewMsg{calls[0], {addrs[2]}, 0, "", "", "", "", {}, "callee", "sendonly"};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Shared by all inputs: the label sets are few, and building the families per input is slow.
  static metrics::RTPCollector m;
  static const Setup setup;
  base::ManualClock clock;
  auto corr = calls::NewRTPCorrelator(m, clock);
  for (const auto& msg : setup.announced) corr->HandlePortsNew(msg);

  std::span<const uint8_t> in(data, size);
  int64_t now = 0;
  int flushes = 0;
  int states = 0;
  // The calls named by the pending run of states, in the order it first names them.
  std::array<size_t, 2> run{};
  size_t run_len = 0;
  const auto apply_states = [&] {
    for (size_t i = 0; i < run_len; ++i) {
      // The message as the bus carries it the first time; then as the recorder hands it over
      // alone (a JSON round trip per event made most of the run, and storemsg fuzzes it).
      const store::CallStateMsg msg{setup.calls[run[i]], "answered", now};
      if (states++ == 0) {
        corr->HandleCallState(store::ToJSON(msg));
      } else {
        corr->HandleCallState(msg);
      }
    }
    run_len = 0;
  };
  for (int records = 0; !in.empty() && records < kMaxRecords; ++records) {
    const uint8_t op = in[0];
    in = in.subspan(1);
    const size_t call = op >> 7;
    if ((op & 3) == 1) {
      if (run_len == 0 || (run_len == 1 && run[0] != call)) run[run_len++] = call;
      continue;
    }
    apply_states();
    switch (op & 3) {
      case 0: {
        if (in.size() < 10) return 0;
        uint64_t delta = 0;
        std::memcpy(&delta, in.data(), 8);
        now = static_cast<int64_t>(static_cast<uint64_t>(now) + delta);
        const rtp::MediaAddr& dst = setup.dsts[in[8] % 3];
        const size_t len = in[9];
        in = in.subspan(10);
        const std::span<const uint8_t> dgram = in.first(len < in.size() ? len : in.size());
        in = in.subspan(dgram.size());
        auto h = rtp::Parse(dgram);
        if (!h) break;
        corr->Record(rtp::ExtractPayload(dgram, *h), dst, now, *h);
        break;
      }
      case 2:
        corr->Finalize(setup.calls[call]);
        break;
      case 3:
        if (++flushes > kMaxFlushes) break;
        clock.Set(base::FromUnixNanos(now));
        corr->Flush(base::FromUnixNanos(now));
        break;
    }
  }
  apply_states();
  corr->HandleCallEnded(setup.calls[0], {setup.addrs[0], setup.addrs[2]});
  corr->HandleCallEnded(setup.calls[1], {setup.addrs[1]});
  return 0;
}
