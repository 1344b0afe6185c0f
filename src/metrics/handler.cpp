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
  r.body = std::move(body);
  r.body += '\n';
  return r;
}

// Takes one of the in-flight slots (max 0 or less: no limit); false, taking nothing, when all
// are taken, so a refused scrape never counts against the ones that follow.
bool TakeSlot(std::atomic<int64_t>& n, int64_t max) {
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
  const SlotRelease slot(in_flight_);
  auto families = registry_->Gather();
  if (!families) {
    return PlainError(500,
                      "An error has occurred while serving metrics:\n\n" + families.error().Text());
  }
  const Format format = Negotiate(req.accept, opts_.enable_open_metrics);
  ScrapeResponse r;
  r.body.reserve(last_body_size_.load(std::memory_order_relaxed));
  switch (format) {
    case Format::kText:
      WriteText(*families, r.body);
      break;
    case Format::kOpenMetrics:
      WriteOpenMetrics(*families, r.body);
      break;
    case Format::kProtobuf:
      WriteProtobuf(*families, r.body);
      break;
  }
  last_body_size_.store(r.body.size() + r.body.size() / 8, std::memory_order_relaxed);
  r.headers.emplace_back("Content-Type", std::string(ContentType(format)));
  if (GzipAccepted(req.accept_encoding)) {
    if (auto z = Gzip(r.body); !z.empty()) {
      r.body = std::move(z);
      r.headers.emplace_back("Content-Encoding", "gzip");
    }
  }
  r.headers.emplace_back("Vary", "Accept-Encoding");
  return r;
}

std::unique_ptr<Handler> NewHandler(const Metrics& m, HandlerOptions opts) {
  return std::make_unique<Handler>(m.SharedRegistry(), opts);
}

// Called first thing at start-up, before any other thread exists.
void KeepScrapeMemory() {
  mallopt(M_TRIM_THRESHOLD, 256 << 20);  // NOLINT(concurrency-mt-unsafe)
  mallopt(M_MMAP_THRESHOLD, 32 << 20);   // NOLINT(concurrency-mt-unsafe)
}

}  // namespace tavrel::metrics
