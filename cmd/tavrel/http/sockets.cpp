#include "http/sockets.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <charconv>
#include <climits>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace tavrel::http {
namespace {

int IntOption(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  if (getsockopt(fd, level, name, &v, &len) != 0) return -1;
  return v;
}

bool IsWildcard(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(a);
    return IN6_IS_ADDR_UNSPECIFIED(&in6.sin6_addr);
  }
  return reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr == htonl(INADDR_ANY);
}

// Whether a and b (same family) have the same port and, unless skipped, the same address.
bool SameEndpoint(const sockaddr_storage& a, const sockaddr_storage& b, bool compare_address) {
  if (a.ss_family == AF_INET6) {
    const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in6&>(b);
    return x.sin6_port == y.sin6_port &&
           (!compare_address || std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0);
  }
  const auto& x = reinterpret_cast<const sockaddr_in&>(a);
  const auto& y = reinterpret_cast<const sockaddr_in&>(b);
  return x.sin_port == y.sin_port && (!compare_address || x.sin_addr.s_addr == y.sin_addr.s_addr);
}

// The client's port when fd is a connected TCP socket whose local address matches local.
std::optional<int> PeerPortOfConnectionTo(int fd, const sockaddr_storage& local) {
  if (IntOption(fd, SOL_SOCKET, SO_ACCEPTCONN) != 0 ||
      IntOption(fd, SOL_SOCKET, SO_PROTOCOL) != IPPROTO_TCP) {
    return std::nullopt;
  }
  sockaddr_storage mine{};
  socklen_t len = sizeof mine;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &len) != 0 ||
      mine.ss_family != local.ss_family || !SameEndpoint(mine, local, !IsWildcard(local))) {
    return std::nullopt;
  }
  sockaddr_storage peer{};
  len = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return std::nullopt;
  return ntohs(peer.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(peer).sin6_port
                                          : reinterpret_cast<const sockaddr_in&>(peer).sin_port);
}

}  // namespace

bool UseLongestBacklog(int fd) {
  // Linux cuts a longer backlog down to net.core.somaxconn (listen(2)), and calling listen
  // again on a listening socket only changes its backlog.
  return listen(fd, INT_MAX) == 0;
}

int ShutReadsOfIdleConnections(const sockaddr_storage& local,
                               const std::function<bool(int peer_port)>& busy) {
  if (local.ss_family != AF_INET && local.ss_family != AF_INET6) return 0;
  int shut = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    int fd = -1;
    const auto [stop, err] = std::from_chars(name.data(), name.data() + name.size(), fd);
    if (err != std::errc() || stop != name.data() + name.size()) continue;
    // A duplicate holds the socket itself: should the descriptor be closed and reused
    // meanwhile, what is checked and shut is still one and the same socket.
    const int dup = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) continue;
    const auto peer_port = PeerPortOfConnectionTo(dup, local);
    if (peer_port && !busy(*peer_port) && shutdown(dup, SHUT_RD) == 0) ++shut;
    close(dup);
  }
  return shut;
}

}  // namespace tavrel::http
