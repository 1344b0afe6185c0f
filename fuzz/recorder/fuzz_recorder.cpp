// Fuzzes the call recorder with sequences of SIP messages, RTP packets and flushes.
//
// The input is split at NUL bytes into steps. A step starting with 'F' advances the clock by
// its second byte in seconds and flushes with a cut-off one minute back; 'P' sends its bytes as
// an RTP payload to an address taken from the step; anything else is parsed as SIP and recorded
// (over UDP, or TCP when the step starts with 'T'). Whatever the steps, after a final flush
// that evicts everything no call is active any more (every increment of the active-calls gauge
// met its decrement on the same series), and the registry still gathers (valid label values).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "calls/recorder.h"
#include "metrics/metrics.h"
#include "sipmsg/message.h"
#include "store/memory_store.h"

using namespace tavrel;

namespace {

// One registry for every input: building one cost more than running a typical input. Each
// input resets it when done, so fuzzed label values do not pile up, the next input starts from
// the families New leaves, and an input frees what it allocated (libFuzzer runs an input that
// does not again, to look for a leak). The whole registry is gathered once, as built.
metrics::Metrics& SharedMetrics() {
  static const auto m = [] {
    metrics::Options o;
    o.exclude_exporter_metrics = true;
    o.collectors_given = true;
    auto built = metrics::New("fuzz", "fuzz", o);
    if (!built->Registry().Gather()) std::abort();
    return built;
  }();
  return *m;
}

// A registry of just the families the recorder writes label values into (SIP, RTP, store
// errors), sharing them with SharedMetrics. Gathering it runs the registry's checks (valid
// UTF-8, no duplicate series) over every series an input made, without sorting and checking
// again after every input the series whose labels no input picks: the build information and one
// fold counter per family, named by the family (an input only counts into them, and its few KB
// make nowhere near the 100000 series of a family that a fold needs). Those were most of the
// whole registry's series, and gathering them a third of the time spent in this target.
const metrics::Registry& InputFamilies() {
  static const auto r = [] {
    metrics::Metrics& m = SharedMetrics();
    auto reg = std::make_unique<metrics::Registry>();
    const auto borrow = [](const metrics::Collector& c) {
      return std::shared_ptr<const metrics::Collector>(std::shared_ptr<void>(), &c);
    };
    if (!reg->Register(borrow(m.SIP())) || !reg->Register(borrow(m.RTP())) ||
        !reg->Register(borrow(m.StoreErrors()))) {
      std::abort();
    }
    return reg;
  }();
  return *r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The store and recorder are cheap and built per input; the recorder, the only holder of
  // series references, is gone before the registry is reset.
  metrics::Metrics& m = SharedMetrics();
  base::ManualClock clock(base::FromUnixNanos(1'700'000'000'000'000'000));
  auto st = store::NewMemory(clock);
  auto rec = calls::NewRecorder(m, *st, "fuzz",
                                {calls::WithClock(clock), calls::WithInlineDelivery(),
                                 calls::WithDialogTTL(std::chrono::minutes(1))});
  // As the packet loop runs it: RTP then waits in the correlator's lookahead while SIP and
  // flushes interleave with it.
  rec->AttachPacketThread();
  auto active_sum = [&m] {
    double total = 0;
    std::vector<prometheus::MetricFamily> fams;
    (void)m.SIP().active_calls.Collect(fams);
    for (const auto& f : fams) {
      for (const auto& s : f.metric) total += s.gauge.value;
    }
    return total;
  };
  std::string_view in(reinterpret_cast<const char*>(data), size);
  while (!in.empty()) {
    const size_t end = std::min(in.find('\0'), in.size());
    const std::string_view step = in.substr(0, end);
    in.remove_prefix(std::min(end + 1, in.size()));
    if (step.empty()) continue;
    clock.Advance(std::chrono::milliseconds(10));
    if (step[0] == 'F') {
      if (step.size() > 1) clock.Advance(std::chrono::seconds(static_cast<uint8_t>(step[1])));
      rec->Flush(clock.Now() - std::chrono::minutes(1), clock.Now() - std::chrono::seconds(20));
    } else if (step[0] == 'P' && step.size() >= 13) {
      const auto* b = reinterpret_cast<const uint8_t*>(step.data());
      rtp::Header h;
      h.version = 2;
      h.payload_type = b[1] & 0x7F;
      h.marker = b[1] & 0x80;
      h.sequence_number = static_cast<uint16_t>(b[2] << 8 | b[3]);
      h.ssrc = b[4];
      h.payload_len = static_cast<int64_t>(step.size() - 13);
      const rtp::MediaAddr dst{
          uint32_t{b[5]} << 24 | uint32_t{b[6]} << 16 | uint32_t{b[7]} << 8 | b[8],
          static_cast<uint16_t>(b[9] << 8 | b[10])};
      rec->RecordRTP({b + 13, step.size() - 13}, dst, base::ToUnixNanos(clock.Now()), h);
    } else {
      const bool tcp = step[0] == 'T';
      auto msg = sipmsg::Parse(tcp ? step.substr(1) : step);
      if (msg) {
        (void)rec->Record(*msg, tcp ? "tcp" : "udp", tcp ? "" : "10.0.0.1", tcp ? "" : "10.0.0.2",
                          clock.Now());
      }
    }
  }
  clock.Advance(std::chrono::hours(1));
  rec->Flush(clock.Now(), clock.Now());
  rec->DetachPacketThread();
  if (active_sum() != 0) std::abort();
  if (!InputFamilies().Gather()) std::abort();
  rec.reset();
  m.Reset();
  return 0;
}
