// Handler: the /metrics scrape over a Registry, independent of any HTTP library.
//
// Each call gathers the registry on the calling thread and answers in the negotiated format,
// gzip-compressed when the client allows it. A concurrency limit answers 503 at once when that
// many scrapes are in progress (a refused scrape is never counted as one); a gather error
// answers 500 with the error text. Nothing is logged and no metrics about the handler are added.
//
// Thread-safety: ServeHTTP may be called from any number of threads at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "metrics/metrics.h"
#include "metrics/registry.h"

namespace tavrel::metrics {

struct HandlerOptions {
  // At most this many scrapes at once; 0 or less: no limit.
  int64_t max_requests_in_flight = 0;
  // Offer the kOpenMetrics text format to clients that ask for it.
  bool enable_open_metrics = false;
};

struct ScrapeRequest {
  std::string_view accept;
  std::string_view accept_encoding;
};

struct ScrapeResponse {
  int status = 200;
  // In order; Content-Type always among them.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

class Handler {
 public:
  Handler(std::shared_ptr<const Registry> registry, HandlerOptions opts);
  ScrapeResponse ServeHTTP(const ScrapeRequest& req) const;
  // Scrapes being served now.
  int64_t InFlight() const { return in_flight_.load(); }

 private:
  const std::shared_ptr<const Registry> registry_;
  const HandlerOptions opts_;
  mutable std::atomic<int64_t> in_flight_{0};
  // Size of the last body written, reserved up front so that the body is not copied as it grows.
  mutable std::atomic<size_t> last_body_size_{0};
};

std::unique_ptr<Handler> NewHandler(const Metrics& m, HandlerOptions opts);

// A scrape builds and frees some megabytes; by default glibc returns them to the system after
// every scrape and faults them in again on the next, which costs more than the scrape itself.
// This keeps freed memory in the heap instead (it stays at its peak size). Process-wide; call
// once at start-up, before any thread allocates.
void KeepScrapeMemory();

}  // namespace tavrel::metrics
