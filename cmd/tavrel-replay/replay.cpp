#include "replay.h"

#include <sys/stat.h>

#include <limits>
#include <memory>
#include <stop_token>

#include "base/clock.h"
#include "calls/recorder.h"
#include "metrics/exposition.h"
#include "pipeline/pipeline.h"
#include "replay_observer.h"
#include "store/memory_store.h"
#include "tcpstream/assembler.h"

namespace tavrel::replay {

namespace {

// The SIP-over-TCP reassembler of the tcpstream module in the pipeline's seat, recording what
// it frames at once on the calling (packet) thread instead of through the pipeline's TCP
// thread: a message is recorded right after the segment that completed it, in capture order
// with the UDP traffic around it, whatever the threads' speed. The pipeline's TCP queue
// stays empty. The reassembler's own queue has no practical bound, since nobody drains it
// while it frames; what it can hold is bounded by the reassembler's byte limits.
class SyncTCPAssembler final : public pipeline::TCPAssembler {
 public:
  explicit SyncTCPAssembler(pipeline::Recorder& rec)
      : framed_(std::numeric_limits<size_t>::max()),
        a_(tcpstream::NewAssembler(framed_)),
        rec_(rec) {}
  void Assemble(const packet::IPv4& ip, const packet::TCP& tcp, int64_t capture_ns) override {
    a_->Assemble(ip, tcp, capture_ns);
    RecordFramed();
  }
  void FlushOlderThan(base::TimePoint cutoff) override {
    a_->FlushOlderThan(cutoff);
    RecordFramed();
  }
  void FlushAll() override {
    a_->FlushAll();
    RecordFramed();
  }

 private:
  // As the pipeline's TCP consumer does it.
  void RecordFramed() {
    while (auto m = framed_.TryReceive()) pipeline::RecordTCPMessage(rec_, *m);
  }

  tcpstream::MessageQueue framed_;
  std::unique_ptr<tcpstream::Assembler> a_;
  pipeline::Recorder& rec_;
};

struct OpenedFile {
  std::string path;
  uint64_t size = 0;
  std::unique_ptr<capture::Source> src;
};

}  // namespace

base::Result<Summary> Replay(const Options& o, const std::vector<std::string>& files) {
  const std::string filter = capture::EffectiveBPFFilter(o.capture);
  std::vector<OpenedFile> opened;
  for (const auto& path : files) {
    auto src = capture::NewFile(path, filter);
    if (!src) return base::Fail(src.error());
    struct stat st {};
    const uint64_t size = ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    opened.push_back({path, size, std::move(*src)});
  }

  metrics::Options mo = o.metrics;
  mo.exclude_exporter_metrics = true;
  const auto m = metrics::New(o.version, o.revision, mo);

  base::ManualClock clock;
  const auto st = store::NewMemory(clock);
  const auto rec =
      calls::NewRecorder(*m, *st, o.node_id,
                         {calls::WithDialogTTL(o.dialog_ttl), calls::WithClock(clock),
                          calls::WithInlineDelivery(), calls::WithMaxCalls(o.max_calls)});

  pipeline::Config pcfg;
  pcfg.capture_config = o.capture;
  pcfg.dialog_max_age = o.dialog_ttl;
  pcfg.early_dialog_max_age = o.dialog_early_ttl;

  Counters counters;
  const auto started = std::chrono::steady_clock::now();
  for (auto& f : opened) {
    ReplayObserver observer(clock, counters, f.path, f.size, o.progress);
    auto p = pipeline::Pipeline::NewFromSource(
        std::move(f.src), *rec, pcfg,
        [&rec](pipeline::TCPQueue&) { return std::make_unique<SyncTCPAssembler>(*rec); });
    p->RunOnCaptureTime(std::stop_token{}, &observer);
  }
  if (o.evict_at_end) {
    const base::TimePoint end = base::FromUnixNanos(counters.last_capture_ns + 1);
    rec->Flush(end, end);
  }

  Summary s;
  s.wall_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  s.packets = counters.packets;
  s.bytes = counters.bytes;
  auto families = m->Registry().Gather();
  if (!families) return base::Fail(families.error().Wrap("gather metrics"));
  metrics::WriteText(*families, s.exposition);
  return s;
}

}  // namespace tavrel::replay
