#include "metrics/handler.h"

#include <malloc.h>

#include "metrics/exposition.h"

namespace tavrel::metrics {
namespace {

ScrapeResponse plainError(int status, std::string body) {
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
  const Slot slot(inFlight_);
  if (opts_.maxRequestsInFlight > 0 && inFlight_.load() > opts_.maxRequestsInFlight) {
    return plainError(503, "Limit of concurrent requests reached (" +
                               std::to_string(opts_.maxRequestsInFlight) + "), try again later.");
  }
  auto families = registry_->Gather();
  if (!families) {
    return plainError(500,
                      "An error has occurred while serving metrics:\n\n" + families.error().text());
  }
  const Format format = negotiate(req.accept, opts_.enableOpenMetrics);
  ScrapeResponse r;
  r.body.reserve(lastBodySize_.load(std::memory_order_relaxed));
  switch (format) {
    case Format::Text:
      writeText(*families, r.body);
      break;
    case Format::OpenMetrics:
      writeOpenMetrics(*families, r.body);
      break;
    case Format::Protobuf:
      writeProtobuf(*families, r.body);
      break;
  }
  lastBodySize_.store(r.body.size() + r.body.size() / 8, std::memory_order_relaxed);
  r.headers.emplace_back("Content-Type", std::string(contentType(format)));
  if (gzipAccepted(req.acceptEncoding)) {
    if (auto z = gzip(r.body); !z.empty()) {
      r.body = std::move(z);
      r.headers.emplace_back("Content-Encoding", "gzip");
    }
  }
  r.headers.emplace_back("Vary", "Accept-Encoding");
  return r;
}

std::shared_ptr<Handler> NewHandler(const Metrics& m, HandlerOptions opts) {
  return std::make_shared<Handler>(m.SharedRegistry(), opts);
}

void KeepScrapeMemory() {
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
}

}  // namespace tavrel::metrics
