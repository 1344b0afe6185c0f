// The operational HTTP listener: a landing page at /, /metrics, /-/healthy, /-/ready and
// /-/logging.
//
// Start runs the server task on its own thread: it logs "metrics server listening", binds the
// listen address (with the longest accept queue the system allows), and serves (plain HTTP, or
// through the request guard and optionally TLS when a web configuration file is given) until
// Shutdown. Whatever the task ends with goes on the result queue (capacity 1): ErrServerClosed
// after a graceful shutdown, or the error that stopped it (bind failure, invalid configuration
// file). Each connection is served on its own thread, under the deadlines and caps of a
// ConnectionTable (see http/connections.h): a request must arrive whole in time, clients are
// capped per address, and a full listener sheds the oldest connections that have not completed
// a request. An answer is written however long the client takes to read it: there is no write
// time-out. Shutdown stops accepting, closes every connection without a request in progress at
// once, and gives requests in progress a bounded grace before it closes theirs too.
//
// The router matches paths exactly; /-/logging reads and sets the process-wide log level.
// Thread-safety: Start, Shutdown and WaitListening may be called from any thread; Start once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/channel.h"
#include "base/error.h"
#include "http/connections.h"
#include "metrics/handler.h"

namespace tavrel::http {

// The result of a server that was shut down gracefully.
const base::Error& ErrServerClosed();

struct ServerOptions {
  // "host:port"; an empty host means every local address. Port 0 picks a free port.
  std::string listen = ":9876";
  // Path of the web configuration file; empty: none.
  std::string web_config_file;
  // The program's version, named on the landing page.
  std::string version;
  // Serves /metrics.
  std::unique_ptr<const metrics::Handler> metrics;
  // /-/ready answers 200 once this is true.
  std::shared_ptr<const std::atomic<bool>> ready;
  // Deadlines and caps of the connections. max_connections 0: half the open-file limit, at
  // most 4096; max_per_address 0: a sixteenth of max_connections, at least 4.
  ConnectionLimits connection_limits{.max_connections = 0, .max_per_address = 0};
  // How long Shutdown lets requests in progress finish before it closes their connections.
  std::chrono::milliseconds shutdown_grace = std::chrono::seconds(10);
};

class Server {
 public:
  explicit Server(ServerOptions opts);
  // Shuts down (gracefully) if still serving and joins the task.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts the server task.
  void Start();

  // Stops accepting, closes idle connections and waits for requests in progress. The task's
  // result then appears on Result(). Idempotent.
  void Shutdown();

  // Shutdown, then takes the task's result and logs ERROR "metrics server exited with error"
  // unless it is ErrServerClosed. For the end of the program; do not also read Result().
  void ShutdownAndReport();

  // The task's one result.
  base::Channel<base::Status>& Result() { return result_; }

  // Waits until the listener is bound (returns the bound address, such as "[::]:9876") or the
  // task has ended without binding (returns nothing).
  std::optional<std::string> WaitListening();

 private:
  class Impl;

  void Run();

  const ServerOptions opts_;
  base::Channel<base::Status> result_{1};
  std::unique_ptr<Impl> impl_;
  std::thread task_;

  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_.
  bool started_ = false;
  bool shutdown_requested_ = false;
  bool ended_ = false;
  std::optional<std::string> bound_;
};

}  // namespace tavrel::http
