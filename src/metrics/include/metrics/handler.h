// Handler: the /metrics scrape over a Registry, independent of any HTTP library.
//
// A scrape gathers the registry and answers in the negotiated format, gzip-compressed when the
// client allows it. Concurrent scrapes share renderings: a scrape that arrives while another
// is rendering the same format and encoding waits for that rendering and answers with it, so
// the registry is gathered and written once however many scrapers ask at the same moment, and
// each further scrape holds only a reference to the shared body. A concurrency limit answers
// 503 at once when that many scrapes are in progress (a refused scrape is never counted as
// one); a gather error answers 500 with the error text. Nothing is logged and no metrics about
// the handler are added.
//
// Thread-safety: ServeHTTP may be called from any number of threads at once. One mutex guards
// the renderings in progress; it is never held while rendering.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "metrics/exposition.h"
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
  // Never null; shared by every scrape that one rendering answered.
  std::shared_ptr<const std::string> body = std::make_shared<const std::string>();
  std::string_view Body() const { return *body; }
};

class Handler {
 public:
  Handler(std::shared_ptr<const Registry> registry, HandlerOptions opts);
  ScrapeResponse ServeHTTP(const ScrapeRequest& req) const;
  // Scrapes being served now.
  int64_t InFlight() const { return in_flight_.load(); }
  // Scrapes waiting for a rendering that another scrape started.
  int64_t Waiting() const {
    std::lock_guard lk(mu_);
    return waiting_;
  }

 private:
  // One rendering of a format and encoding, and the scrapes waiting for it.
  struct Rendering {
    bool done = false;
    ScrapeResponse response;
  };
  static constexpr size_t kKinds = 6;  // three formats, each plain or gzip

  ScrapeResponse Render(Format format, bool gzip) const;

  const std::shared_ptr<const Registry> registry_;
  const HandlerOptions opts_;
  mutable std::atomic<int64_t> in_flight_{0};
  // Size of the last body written, reserved up front so that the body is not copied as it grows.
  mutable std::atomic<size_t> last_body_size_{0};
  mutable std::mutex mu_;
  mutable std::condition_variable done_;
  // Guarded by mu_: the rendering in progress of each kind, if any.
  mutable std::array<std::shared_ptr<Rendering>, kKinds> rendering_;
  mutable int64_t waiting_ = 0;  // guarded by mu_
};

std::unique_ptr<Handler> NewHandler(const Metrics& m, HandlerOptions opts);

// A scrape builds and frees some megabytes; by default glibc returns them to the system after
// every scrape and faults them in again on the next, which costs more than the scrape itself.
// This keeps freed memory in the heap instead (it stays at its peak size). Process-wide; call
// once at start-up, before any thread allocates.
void KeepScrapeMemory();

}  // namespace tavrel::metrics
