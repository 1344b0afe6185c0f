/*
 * Answers scrapes, letting concurrent requests for the same format and compression share one
 * rendering. ServeHTTP takes an in-flight slot, then either waits for a rendering under way or
 * runs Render itself, which gathers the registry, writes the body and compresses it if asked. mu_
 * guards the table of renderings and their results, and done_ wakes the waiters. Render runs
 * without the lock, so other kinds are not held up.
 */
#include "metrics/handler.h"

#include <malloc.h>

#include "metrics/exposition.h"

namespace tavrel::metrics {
namespace {

ScrapeResponse PlainError(int status, std::string body) {
  ScrapeResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"},
               {"X-Content-Type-Options", "nosniff"}};
  body += '\n';
  r.body = std::make_shared<const std::string>(std::move(body));
  return r;
}

// Takes one of the in-flight slots (max 0 or less: no limit); false, taking nothing, when all
// are taken, so a refused scrape never counts against the ones that follow.
bool TakeSlot(std::atomic<int64_t>& n, int64_t max) {
  // A failed exchange reloads cur, so the limit is tested again on the fresh value. With max 2, a
  // cur of 1 becomes 2 and a cur of 2 is refused.
  int64_t cur = n.load();
  do {
    if (max > 0 && cur >= max) return false;
  } while (!n.compare_exchange_weak(cur, cur + 1));
  return true;
}

// Gives a slot taken by TakeSlot back at the end of a scrape.
class SlotRelease {
 public:
  explicit SlotRelease(std::atomic<int64_t>& n) : n_(n) {}
  ~SlotRelease() { n_.fetch_sub(1); }
  SlotRelease(const SlotRelease&) = delete;
  SlotRelease& operator=(const SlotRelease&) = delete;

 private:
  std::atomic<int64_t>& n_;
};

}  // namespace

Handler::Handler(std::shared_ptr<const Registry> registry, HandlerOptions opts)
    : registry_(std::move(registry)), opts_(opts) {}

ScrapeResponse Handler::ServeHTTP(const ScrapeRequest& req) const {
  if (!TakeSlot(in_flight_, opts_.max_requests_in_flight)) {
    return PlainError(503, "Limit of concurrent requests reached (" +
                               std::to_string(opts_.max_requests_in_flight) +
                               "), try again later.");
  }
  // Placed after the refusal above, which took no slot. Requests that wait for a shared rendering
  // hold theirs too.
  const SlotRelease slot(in_flight_);
  const Format format = Negotiate(req.accept, opts_.enable_open_metrics);
  const bool gzip = GzipAccepted(req.accept_encoding);
  // Two entries per format: kOpenMetrics with gzip is 1 * 2 + 1 = 3.
  const size_t kind = static_cast<size_t>(format) * 2 + (gzip ? 1 : 0);
  std::unique_lock lk(mu_);
  // This copy keeps the Rendering alive after its table entry is reset.
  if (const std::shared_ptr<Rendering> shared = rendering_[kind]) {
    ++waiting_;
    done_.wait(lk, [&] { return shared->done; });
    --waiting_;
    return shared->response;
  }
  const auto mine = std::make_shared<Rendering>();
  rendering_[kind] = mine;
  lk.unlock();
  ScrapeResponse r = Render(format, gzip);
  lk.lock();
  mine->response = r;
  mine->done = true;
  // Reset under the same lock that sets done, so a later request gathers anew instead of getting
  // old numbers.
  rendering_[kind].reset();
  lk.unlock();
  done_.notify_all();
  return r;
}

ScrapeResponse Handler::Render(Format format, bool gzip) const {
  auto families =
      registry_->Gather(format == Format::kOpenMetrics ? Exemplars::kCollect : Exemplars::kSkip);
  if (!families) {
    return PlainError(500,
                      "An error has occurred while serving metrics:\n\n" + families.error().Text());
  }
  std::string body;
  body.reserve(last_body_size_.load(std::memory_order_relaxed));
  switch (format) {
    case Format::kText:
      WriteText(*families, body);
      break;
    case Format::kOpenMetrics:
      WriteOpenMetrics(*families, body);
      break;
    case Format::kProtobuf:
      WriteProtobuf(*families, body);
      break;
  }
  families->clear();
  // Leaves an eighth to spare: 8000 bytes reserve 9000 next time. Relaxed order is enough for a
  // size hint.
  last_body_size_.store(body.size() + body.size() / 8, std::memory_order_relaxed);
  ScrapeResponse r;
  r.headers.emplace_back("Content-Type", std::string(ContentType(format)));
  if (gzip) {
    // If compression fails, the plain body goes out without Content-Encoding.
    if (auto z = Gzip(body); !z.empty()) {
      body = std::move(z);
      r.headers.emplace_back("Content-Encoding", "gzip");
    }
  }
  r.headers.emplace_back("Vary", "Accept-Encoding");
  r.body = std::make_shared<const std::string>(std::move(body));
  return r;
}

std::unique_ptr<Handler> NewHandler(const Metrics& m, HandlerOptions opts) {
  return std::make_unique<Handler>(m.SharedRegistry(), opts);
}

// Called first thing at start-up, before any other thread exists.
void KeepScrapeMemory() {
  // Lets up to 256 MiB of free memory stay at the top of the heap, and below, serves blocks under
  // 32 MiB from the heap, so scrape buffers can be reused.
  mallopt(M_TRIM_THRESHOLD, 256 << 20);  // NOLINT(concurrency-mt-unsafe)
  mallopt(M_MMAP_THRESHOLD, 32 << 20);   // NOLINT(concurrency-mt-unsafe)
}

}  // namespace tavrel::metrics
