#include "replay.h"

#include <sys/stat.h>

#include <limits>
#include <memory>
#include <mutex>
#include <stop_token>

#include "base/clock.h"
#include "base/log.h"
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
  SyncTCPAssembler(pipeline::Recorder& rec, const sipmsg::ParseOptions& sip)
      : framed_(std::numeric_limits<size_t>::max()),
        a_(tcpstream::NewAssembler(framed_)),
        rec_(rec),
        sip_(sip) {}
  void Assemble(const tcpstream::Endpoint& src, const tcpstream::Endpoint& dst,
                const packet::TCP& tcp, int64_t capture_ns) override {
    a_->Assemble(src, dst, tcp, capture_ns);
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
    while (auto m = framed_.TryReceive()) pipeline::RecordTCPMessage(rec_, *m, sip_);
  }

  tcpstream::MessageQueue framed_;
  std::unique_ptr<tcpstream::Assembler> a_;
  pipeline::Recorder& rec_;
  const sipmsg::ParseOptions sip_;
};

// The recorder in the pipeline's seat, counting the SIP messages it is handed.
class CountingRecorder final : public pipeline::Recorder {
 public:
  explicit CountingRecorder(pipeline::Recorder& inner) : inner_(inner) {}
  base::Status Record(const sipmsg::Message& m, std::string_view transport, std::string_view src_ip,
                      std::string_view dst_ip, base::TimePoint at) override {
    ++messages_;
    return inner_.Record(m, transport, src_ip, dst_ip, at);
  }
  void RecordRTP(std::span<const uint8_t> payload, const rtp::MediaAddr& dst, int64_t capture_ns,
                 const rtp::Header& h) override {
    inner_.RecordRTP(payload, dst, capture_ns, h);
  }
  void Flush(base::TimePoint cutoff, base::TimePoint early_cutoff) override {
    inner_.Flush(cutoff, early_cutoff);
  }
  void AttachPacketThread() override { inner_.AttachPacketThread(); }
  void Poll() override { inner_.Poll(); }
  void DetachPacketThread() override { inner_.DetachPacketThread(); }
  uint64_t Messages() const { return messages_; }

 private:
  pipeline::Recorder& inner_;
  // Record runs on the packet thread only: the replay frames SIP over TCP there too.
  uint64_t messages_ = 0;
};

// Keeps every call record, in the order the calls ended.
class RecordList final : public callrecords::Sink {
 public:
  void Write(callrecords::CallRecord r) override {
    std::lock_guard lk(mu_);
    records_.push_back(std::move(r));
  }
  std::vector<callrecords::CallRecord> Take() {
    std::lock_guard lk(mu_);
    return std::move(records_);
  }

 private:
  std::mutex mu_;
  std::vector<callrecords::CallRecord> records_;  // guarded by mu_
};

// Packets in the files, whatever the filter.
uint64_t CountUnfiltered(const std::vector<std::string>& files) {
  uint64_t n = 0;
  for (const auto& path : files) {
    auto src = capture::NewFile(path);
    if (!src) continue;
    capture::ForEachPacket(**src, [&n](const packet::Packet&) { ++n; });
  }
  return n;
}

// A replay that matched no SIP says why it may have: the filter (by default the SIP ports 5060
// and 5061) let nothing through, or let through packets that hold no SIP.
void WarnIfNoSIP(const std::vector<std::string>& files, const std::string& filter,
                 uint64_t matched) {
  const uint64_t read = matched > 0 ? matched : CountUnfiltered(files);
  if (read == 0) return;
  base::log::Warn(
      "no SIP message in the capture: the BPF filter or the SIP ports may not fit "
      "it; set -bpf to the ports the capture uses",
      {{"packets", read}, {"matched", matched}, {"bpf", filter}});
}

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
  RecordList records;
  std::vector<calls::RecorderOption> rec_opts{calls::WithDialogTTL(o.dialog_ttl),
                                              calls::WithClock(clock), calls::WithInlineDelivery(),
                                              calls::WithMaxCalls(o.max_calls)};
  if (o.capture.ipv6) rec_opts.push_back(calls::WithIPv6());
  if (o.keep_records) rec_opts.push_back(calls::WithCallRecords(records));
  const auto calls_rec = calls::NewRecorder(*m, *st, o.node_id, rec_opts);
  CountingRecorder rec(*calls_rec);

  pipeline::Config pcfg;
  pcfg.capture_config = o.capture;
  pcfg.dialog_max_age = o.dialog_ttl;
  pcfg.early_dialog_max_age = o.dialog_early_ttl;

  Counters counters;
  const auto started = std::chrono::steady_clock::now();
  for (auto& f : opened) {
    ReplayObserver observer(clock, counters, f.path, f.size, o.progress, o.capture.ipv6);
    auto p = pipeline::Pipeline::NewFromSource(
        std::move(f.src), rec, pcfg, [&rec, &o](pipeline::TCPQueue&) {
          return std::make_unique<SyncTCPAssembler>(
              rec, sipmsg::ParseOptions{.bare_ipv6_hosts = o.capture.ipv6});
        });
    p->RunOnCaptureTime(std::stop_token{}, &observer);
  }
  if (o.evict_at_end) {
    const base::TimePoint end = base::FromUnixNanos(counters.last_capture_ns + 1);
    rec.Flush(end, end);
  }
  if (rec.Messages() == 0) WarnIfNoSIP(files, filter, counters.packets);

  Summary s;
  s.wall_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  s.packets = counters.packets;
  s.bytes = counters.bytes;
  s.sip_messages = rec.Messages();
  s.records = records.Take();
  auto families = m->Registry().Gather(metrics::Exemplars::kSkip);
  if (!families) return base::Fail(families.error().Wrap("gather metrics"));
  metrics::WriteText(*families, s.exposition);
  return s;
}

}  // namespace tavrel::replay
