#include "http/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <type_traits>

#include "base/error.h"
#include "base/log.h"
#include "http/auth.h"
#include "http/connection_stream.h"
#include "http/connections.h"
#include "http/sockets.h"
#include "http/tls.h"
#include "http/web_config.h"

namespace tavrel::http {
namespace {

using httplib::Request;
using httplib::Response;

constexpr const char* kTextPlain = "text/plain; charset=utf-8";
// Bounds what a request body may cost; /-/logging is the only route that reads one.
constexpr size_t kMaxBody = 1 << 20;
// Connections one client address may hold: a sixteenth of the listener, at least this many.
constexpr size_t kMinPerAddress = 4;
// The most of a shared answer handed to the library at a time.
constexpr size_t kWriteChunk = 64 * 1024;
// Connections served at once at most; fewer when the process may not open twice as many files.
constexpr size_t kMaxConnections = 4096;
// How long a write may wait for the client to read: in effect never, so that a scraper that
// stalls still gets the whole answer (a cut one is refused). The library waits in poll() with
// milliseconds in an int, so this is about the longest wait it can express (24 days).
constexpr std::chrono::hours kWriteTimeout(24 * 24);

// The connection the calling thread serves, for the phase changes the library's callbacks mark.
struct CurrentConnection {
  ConnectionTable* table = nullptr;
  uint64_t id = 0;
};
thread_local CurrentConnection current_connection;
// The id the accept loop reserved for the connection the calling thread was started for.
thread_local uint64_t reserved_id = 0;

void MarkPhase(Phase p) {
  if (current_connection.table != nullptr) {
    current_connection.table->SetPhase(current_connection.id, p);
  }
}

// Half the open-file limit, so that the listener cannot take every descriptor the capture, the
// store and the log need; at most kMaxConnections.
size_t ConnectionCap() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return kMaxConnections;
  return std::clamp<size_t>(static_cast<size_t>(r.rlim_cur) / 2, 1, kMaxConnections);
}

// One thread per connection, started once the connection table has a slot for it. shutdown()
// waits for every connection's thread to end.
class ThreadPerConnection final : public httplib::TaskQueue {
 public:
  explicit ThreadPerConnection(ConnectionTable& table) : table_(table) {}
  void enqueue(std::function<void()> fn) override {
    const uint64_t id = table_.Reserve();
    {
      std::lock_guard lk(mu_);
      ++active_;
    }
    std::thread([this, id, fn = std::move(fn)] {
      reserved_id = id;
      fn();
      std::lock_guard g(mu_);
      --active_;
      cv_.notify_all();
    }).detach();
  }
  void shutdown() override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return active_ == 0; });
  }

 private:
  ConnectionTable& table_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t active_ = 0;  // guarded by mu_
};

// The library's server serving each connection through a ConnectionStream under the
// ConnectionTable's deadlines and caps; also gives access to the listening socket.
template <typename Base>
class Listener final : public Base {
 public:
  template <typename... Args>
  explicit Listener(ConnectionTable& table, Args&&... args)
      : Base(std::forward<Args>(args)...), table_(table) {}
  int Socket() const { return this->svr_sock_; }
  sockaddr_storage BoundSockaddr() const {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getsockname(this->svr_sock_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
    return ss;
  }
  std::string BoundAddress() const {
    const sockaddr_storage ss = BoundSockaddr();
    char buf[INET6_ADDRSTRLEN] = {};
    if (ss.ss_family == AF_INET6) {
      const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
      inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
      return "[" + std::string(buf) + "]:" + std::to_string(ntohs(a->sin6_port));
    }
    if (ss.ss_family != AF_INET) return "";
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(a->sin_port));
  }

 private:
  // Runs on the connection's own thread; replaces the library's loop, which gives a request
  // only a time-out per read, however many reads it trickles.
  bool process_and_close_socket(socket_t sock) override {
    // A write to a client that has gone must fail, not raise SIGPIPE (TLS writes cannot ask
    // for MSG_NOSIGNAL). The thread serves this one connection and then ends.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    std::string ip;
    int port = 0;
    SocketAddress(sock, true, ip, port);
    const auto id = table_.Open(reserved_id, sock, ip);
    bool ok = false;
    if (id) {
      current_connection = {&table_, *id};
      ok = Serve(sock, *id);
      current_connection = {};
      table_.Close(*id);
    }
    ::close(sock);
    return ok;
  }

  bool Serve(int fd, uint64_t id) {
    SSL* ssl = nullptr;
    if constexpr (std::is_same_v<Base, httplib::SSLServer>) {
      ssl = SSL_new(this->ssl_context());
      if (ssl == nullptr) return false;
      SSL_set_fd(ssl, fd);
      // The handshake has the time a request's headers have.
      table_.SetPhase(id, Phase::kHeaders);
      if (SSL_accept(ssl) != 1) {
        SSL_free(ssl);
        return false;
      }
      table_.SetPhase(id, Phase::kIdle);
    }
    ConnectionStream strm(fd, ssl, table_, id);
    bool ok = true;
    for (size_t left = this->keep_alive_max_count_;
         left > 0 && this->svr_sock_ != INVALID_SOCKET && strm.WaitForRequest(); --left) {
      strm.ExpectRequest();
      bool closed = false;
      ok = this->process_request(strm, left == 1, closed, nullptr);
      if (!ok || closed) break;
    }
    if (ssl != nullptr) {
      if (ok) SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    return ok;
  }

  ConnectionTable& table_;
};

struct HostPort {
  std::string host;
  int port = 0;
};

base::Result<HostPort> SplitHostPort(const std::string& addr) {
  const auto err = [&](std::string_view why) {
    return base::Fail("listen tcp " + addr + ": address " + addr + ": " + std::string(why));
  };
  const auto colon = addr.rfind(':');
  if (colon == std::string::npos) return err("missing port in address");
  std::string host = addr.substr(0, colon);
  const std::string port = addr.substr(colon + 1);
  if (host.starts_with("[")) {
    if (!host.ends_with("]")) return err("missing ']' in address");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return err("too many colons in address");
  }
  int p = -1;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (port.empty() || ec != std::errc() || ptr != port.data() + port.size() || p < 0 || p > 65535) {
    return err("invalid port");
  }
  return HostPort{host, p};
}

// The system's text for err in lower case, as the listener's errors read
// ("address already in use").
std::string LowerErrnoText(int err) {
  std::string why = base::ErrnoText(err);
  if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
  return why;
}

void Reply(Response& res, int status, std::string_view body, bool error) {
  res.status = status;
  std::string b(body);
  b += '\n';
  res.set_content(b, kTextPlain);
  if (error) res.set_header("X-Content-Type-Options", "nosniff");
}

// Percent-decoding with '+' as space; nothing when an escape is malformed.
std::optional<std::string> Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int v = 0;
      auto [p, ec] = std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16);
      if (ec != std::errc() || p != s.data() + i + 3) return std::nullopt;
      out += static_cast<char>(v);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// The first value of key in an application/x-www-form-urlencoded text.
std::string FormValue(std::string_view text, std::string_view key) {
  while (!text.empty()) {
    const auto amp = text.find('&');
    const auto pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) continue;
    const auto eq = pair.find('=');
    auto k = Unescape(pair.substr(0, eq));
    if (!k || *k != key) continue;
    auto v = Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (v) return *v;
  }
  return "";
}

std::string EscapeHTML(std::string_view s) {
  std::string out;
  for (const char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The landing page: what this is and where its endpoints are. Relative links, so that it also
// works behind a proxy that serves it under a path prefix.
std::string LandingPage(std::string_view version) {
  return "<!DOCTYPE html>\n"
         "<html>\n"
         "<head><meta charset=\"utf-8\"><title>tavrel</title></head>\n"
         "<body>\n"
         "<h1>tavrel</h1>\n"
         "<p>Passive voice-over-IP monitor, version " +
         EscapeHTML(version) +
         ".</p>\n"
         "<ul>\n"
         "<li><a href=\"metrics\">Metrics</a></li>\n"
         "<li><a href=\"-/healthy\">Health</a></li>\n"
         "<li><a href=\"-/ready\">Readiness</a></li>\n"
         "</ul>\n"
         "</body>\n"
         "</html>\n";
}

void ServeLogging(const Request& req, Response& res) {
  if (req.method == "GET") {
    Reply(res, 200, base::log::LevelName(base::log::Level()), false);
    return;
  }
  if (req.method != "PUT") {
    Reply(res, 405, "method not allowed", true);
    return;
  }
  const auto q = req.target.find('?');
  std::string text =
      q == std::string::npos ? "" : FormValue(std::string_view(req.target).substr(q + 1), "level");
  if (text.empty()) {
    const auto ct = req.get_header_value("Content-Type");
    if (ct.starts_with("application/x-www-form-urlencoded")) {
      text = FormValue(req.body, "level");
    } else if (req.is_multipart_form_data() && req.has_file("level")) {
      text = req.get_file_value("level").content;
    }
  }
  if (text.empty()) {
    Reply(res, 400, "missing level parameter", true);
    return;
  }
  std::string upper = text;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const auto lvl = base::log::ParseLevel(upper);
  if (!lvl) {
    Reply(res, 400, "invalid level: " + text, true);
    return;
  }
  base::log::SetLevel(*lvl);
  const auto name = base::log::LevelName(*lvl);
  base::log::Info("log level changed", {{"level", name}});
  Reply(res, 200, name, false);
}

}  // namespace

const base::Error& ErrServerClosed() {
  static const base::Error e("http: Server closed");
  return e;
}

// What the server task builds: the listener and the request guard's state.
class Server::Impl {
 public:
  std::unique_ptr<httplib::Server> svr;
  std::function<std::string()> bound_address;
  // Made before the listener, ended after it.
  std::unique_ptr<ConnectionTable> connections;
  std::string config_path;
  std::unique_ptr<RateLimiter> limiter;
  BasicAuth auth;
  // The request guard, when a web configuration file is in use.
  std::function<httplib::Server::HandlerResponse(const Request&, Response&)> guard;
};

Server::Server(ServerOptions opts) : opts_(std::move(opts)) {}

Server::~Server() {
  Shutdown();
  if (task_.joinable()) task_.join();
}

void Server::Start() {
  std::lock_guard lk(mu_);
  if (started_) return;
  started_ = true;
  task_ = std::thread([this] { Run(); });
}

std::optional<std::string> Server::WaitListening() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return bound_.has_value() || ended_ || !started_; });
  return bound_;
}

void Server::Shutdown() {
  std::unique_lock lk(mu_);
  shutdown_requested_ = true;
  if (!started_) return;
  // The listener may be between binding and its accept loop: stop it once it runs.
  while (!ended_) {
    if (impl_ && impl_->svr && impl_->svr->is_running()) {
      impl_->svr->stop();
      // Nothing is accepted any more. Connections without a request in progress close now;
      // requests in progress get the grace, then their connections close too.
      impl_->connections->CloseWaiting();
      if (!cv_.wait_for(lk, opts_.shutdown_grace, [&] { return ended_; })) {
        impl_->connections->CloseAll();
      }
      break;
    }
    cv_.wait_for(lk, std::chrono::milliseconds(1));
  }
  cv_.wait(lk, [&] { return ended_; });
}

void Server::ShutdownAndReport() {
  Shutdown();
  {
    std::lock_guard lk(mu_);
    if (!started_) return;
  }
  auto r = result_.Receive();
  if (r && !*r && r->error() != ErrServerClosed()) {
    base::log::Error("metrics server exited with error", {{"err", r->error()}});
  }
}

void Server::Run() {
  base::log::Info("metrics server listening", {{"addr", opts_.listen}});
  auto impl = std::make_unique<Impl>();
  Impl* im = impl.get();

  auto serve = [&]() -> base::Status {
    auto hp = SplitHostPort(opts_.listen);
    if (!hp) return base::Fail(hp.error());

    // The configuration decides between HTTP and HTTPS before the socket is bound; its
    // errors are reported after binding, as a listener that was opened and then refused.
    std::optional<base::Result<WebConfig>> cfg;
    std::shared_ptr<const TLSSettings> tls;
    base::Status config_err;
    if (!opts_.web_config_file.empty()) {
      im->config_path = opts_.web_config_file;
      cfg = LoadWebConfig(opts_.web_config_file);
      if (!*cfg) {
        config_err = base::Fail(cfg->error());
      } else if (auto st = ValidateUsers(**cfg); !st) {
        config_err = st;
      } else if (auto t = BuildTLS((*cfg)->tls); !t) {
        config_err = base::Fail(t.error());
      } else {
        tls = *t;
      }
    }
    ConnectionLimits limits = opts_.connection_limits;
    if (limits.max_connections == 0) limits.max_connections = ConnectionCap();
    if (limits.max_per_address == 0) {
      limits.max_per_address = std::max<size_t>(kMinPerAddress, limits.max_connections / 16);
    }
    im->connections = std::make_unique<ConnectionTable>(limits);
    ConnectionTable& table = *im->connections;
    std::unique_ptr<httplib::Server> made;
    // Run once bound: lengthens the accept queue.
    std::function<bool()> after_bind;
    const auto adopt = [&](auto listener) {
      auto* p = listener.get();
      im->bound_address = [p] { return p->BoundAddress(); };
      after_bind = [p] { return UseLongestBacklog(p->Socket()); };
      made = std::move(listener);
    };
    if (tls) {
      adopt(std::make_unique<Listener<httplib::SSLServer>>(table, [im](SSL_CTX& ctx) {
        InstallReloadingTLS(ctx, im->config_path);
        return true;
      }));
    } else {
      adopt(std::make_unique<Listener<httplib::Server>>(table));
    }
    auto& svr = *made;
    {
      // Shutdown looks at the listener from another thread.
      std::lock_guard lk(mu_);
      im->svr = std::move(made);
    }
    svr.new_task_queue = [&table] { return new ThreadPerConnection(table); };
    // Called once an answer is written, whether or not that worked: the connection waits for
    // its next request.
    svr.set_logger([](const Request&, const Response&) { MarkPhase(Phase::kIdle); });
    svr.set_payload_max_length(kMaxBody);
    svr.set_write_timeout(kWriteTimeout);
    // SO_REUSEADDR only: the library's default also sets SO_REUSEPORT, which would let a second
    // process bind the same port instead of failing with "address already in use".
    svr.set_socket_options([](socket_t sock) {
      int yes = 1;
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });

    std::string host = hp->host.empty() ? "::" : hp->host;
    errno = 0;
    bool ok = hp->port == 0 ? svr.bind_to_any_port(host) >= 0 : svr.bind_to_port(host, hp->port);
    if (!ok && hp->host.empty()) {
      // No IPv6 on this host: all IPv4 addresses instead.
      host = "0.0.0.0";
      ok = hp->port == 0 ? svr.bind_to_any_port(host) >= 0 : svr.bind_to_port(host, hp->port);
    }
    if (!ok) {
      return base::Fail("listen tcp " + opts_.listen +
                        ": bind: " + (errno != 0 ? LowerErrnoText(errno) : "cannot bind"));
    }
    if (!after_bind()) {
      return base::Fail("listen tcp " + opts_.listen + ": listen: " + LowerErrnoText(errno));
    }
    const std::string addr = im->bound_address();
    base::log::Info("Listening on", {{"address", addr}});
    if (!config_err) return config_err;

    if (!cfg) {
      base::log::Info("TLS is disabled.", {{"http2", false}, {"address", addr}});
    } else {
      const WebConfig& c = **cfg;
      if (c.rate_limit_interval.count() != 0) {
        im->limiter = std::make_unique<RateLimiter>(c.rate_limit_burst, c.rate_limit_interval);
        base::log::Info("Rate Limiter is enabled.",
                        {{"burst", c.rate_limit_burst}, {"interval", c.rate_limit_interval}});
      }
      if (tls) {
        base::log::Info("TLS is enabled.", {{"http2", c.http2}, {"address", addr}});
      } else {
        base::log::Info("TLS is disabled.", {{"http2", false}, {"address", addr}});
      }
      im->guard = [im](const Request& req, Response& res) {
        // The guard's own answers are never compressed (see the route below).
        const auto answer = [&](int status, std::string_view body) {
          const_cast<Request&>(req).headers.erase("Accept-Encoding");
          Reply(res, status, body, true);
          return httplib::Server::HandlerResponse::Handled;
        };
        auto c = LoadWebConfig(im->config_path);
        if (!c) {
          base::log::Error("Unable to parse configuration", {{"err", c.error()}});
          return answer(500, "Internal Server Error");
        }
        if (im->limiter && !im->limiter->Allow(req.remote_addr))
          return answer(429, "Too Many Requests");
        for (const auto& [k, v] : c->headers) {
          res.headers.erase(k);
          res.set_header(k, v);
        }
        if (c->users.empty()) return httplib::Server::HandlerResponse::Unhandled;
        if (auto up = ParseBasicAuth(req.get_header_value("Authorization"))) {
          if (im->auth.Check(c->users, up->first, up->second, req.remote_addr)) {
            return httplib::Server::HandlerResponse::Unhandled;
          }
        }
        res.set_header("WWW-Authenticate", "Basic");
        return answer(401, "Unauthorized");
      };
    }

    svr.set_pre_routing_handler([im](const Request& req, Response& res) {
      // The headers are in; the body (if any) and the guard's checks have their own deadline.
      MarkPhase(Phase::kBody);
      // A request with neither Content-Length nor Transfer-Encoding has no body (RFC 9112
      // 6.3), but the library refuses such a PUT (as "curl -X PUT" sends it) with a bare 400.
      if (!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding")) {
        const_cast<Request&>(req).set_header("Content-Length", "0");
      }
      return im->guard ? im->guard(req, res) : httplib::Server::HandlerResponse::Unhandled;
    });

    const auto route = [this](const Request& req, Response& res) {
      // The request is read and let through: it is served however long the client reads.
      MarkPhase(Phase::kServing);
      const std::string accept_encoding = req.get_header_value("Accept-Encoding");
      // The library would compress text answers on its own (and a gzip body a second time):
      // compression is the scrape handler's decision alone. The request object is not const
      // where the library owns it, so removing the header here is sound.
      const_cast<Request&>(req).headers.erase("Accept-Encoding");
      if (req.path == "/metrics") {
        if (!opts_.metrics) {
          Reply(res, 404, "404 page not found", true);
          return;
        }
        const std::string accept = req.get_header_value("Accept");
        auto r = opts_.metrics->ServeHTTP({accept, accept_encoding});
        res.status = r.status;
        std::string content_type;
        for (auto& [k, v] : r.headers) {
          if (k == "Content-Type") {
            content_type = v;
          } else {
            res.set_header(k, v);
          }
        }
        // Written straight from the shared rendering: a scrape holds a reference to the
        // body, not a copy of it.
        const size_t size = r.body->size();
        res.set_content_provider(
            size, content_type,
            [body = r.body](size_t offset, size_t length, httplib::DataSink& sink) {
              return sink.write(body->data() + offset, std::min(length, kWriteChunk));
            });
      } else if (req.path == "/") {
        res.status = 200;
        res.set_content(LandingPage(opts_.version), "text/html; charset=utf-8");
      } else if (req.path == "/-/healthy") {
        Reply(res, 200, "ok", false);
      } else if (req.path == "/-/ready") {
        if (opts_.ready && opts_.ready->load()) {
          Reply(res, 200, "ok", false);
        } else {
          Reply(res, 503, "not ready", true);
        }
      } else if (req.path == "/-/logging") {
        ServeLogging(req, res);
      } else {
        Reply(res, 404, "404 page not found", true);
      }
    };
    const std::string any = "[\\s\\S]*";
    svr.Get(any, route);
    svr.Post(any, route);
    svr.Put(any, route);
    svr.Delete(any, route);
    svr.Patch(any, route);
    svr.Options(any, route);

    {
      std::lock_guard lk(mu_);
      if (shutdown_requested_) return base::Fail(ErrServerClosed());
      bound_ = addr;
    }
    cv_.notify_all();
    svr.listen_after_bind();
    std::lock_guard lk(mu_);
    if (shutdown_requested_) return base::Fail(ErrServerClosed());
    return base::Fail("http: accept loop ended unexpectedly");
  };

  {
    std::lock_guard lk(mu_);
    impl_ = std::move(impl);
  }
  auto st = serve();
  {
    std::lock_guard lk(mu_);
    ended_ = true;
  }
  cv_.notify_all();
  result_.TrySend(std::move(st));
}

}  // namespace tavrel::http
