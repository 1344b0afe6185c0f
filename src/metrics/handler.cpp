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

// Holds one of the in-flight slots for the life of a scrape.
class Slot {
 public:
  explicit Slot(std::atomic<int64_t>& n) : n_(n) { n_.fetch_add(1); }
  ~Slot() { n_.fetch_sub(1); }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

 private:
  std::atomic<int64_t>& n_;
};

}  // namespace

Handler::Handler(std::shared_ptr<const Registry> registry, HandlerOptions opts)
    : registry_(std::move(registry)), opts_(opts) {}

ScrapeResponse Handler::ServeHTTP(const ScrapeRequest& req) const {
  const Slot slot(in_flight_);
  if (opts_.max_requests_in_flight > 0 && in_flight_.load() > opts_.max_requests_in_flight) {
    return PlainError(503, "Limit of concurrent requests reached (" +
                               std::to_string(opts_.max_requests_in_flight) +
                               "), try again later.");
  }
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
