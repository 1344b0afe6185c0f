/*
 * Carries bytes between a connected socket, plain or TLS, and the HTTP library. read serves from
 * buf_ and calls Fill only once the buffer is used up; off_ and len_ mark the unread part. The
 * waiting methods look at that buffer and at OpenSSL's own before they poll the descriptor. After
 * ExpectRequest, the next successful read reports the start of a request to the connection table.
 */
#include "http/connection_stream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tavrel::http {
namespace {

// Waits without a time-out for events on fd; false when poll fails.
bool Await(int fd, short events) {
  // poll also reports a hang-up or an error as an event, so true means only that the next call on
  // fd will not wait; that call finds out which it was.
  pollfd p{fd, events, 0};
  int n = 0;
  do {
    n = ::poll(&p, 1, -1);
  } while (n < 0 && errno == EINTR);
  return n > 0;
}

}  // namespace

void SocketAddress(int fd, bool remote, std::string& ip, int& port) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  const int r = remote ? getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                       : getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  ip.clear();
  port = 0;
  if (r != 0) return;
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) {
      // A client of a dual-stack listener: its IPv4 address, as it would be on an IPv4 one.
      inet_ntop(AF_INET, &a.sin6_addr.s6_addr[12], buf, sizeof buf);
    } else {
      inet_ntop(AF_INET6, &a.sin6_addr, buf, sizeof buf);
    }
    port = ntohs(a.sin6_port);
  } else if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
    port = ntohs(a.sin_port);
  }
  ip = buf;
}

ConnectionStream::ConnectionStream(int fd, SSL* ssl, ConnectionTable& table, uint64_t id)
    : fd_(fd), ssl_(ssl), table_(table), id_(id) {}

bool ConnectionStream::WaitForRequest() {
  // Bytes already taken off the socket do not show in poll, which could then wait forever for
  // input that is here.
  if (off_ < len_ || (ssl_ != nullptr && SSL_pending(ssl_) > 0)) return true;
  return Await(fd_, POLLIN);
}

bool ConnectionStream::is_readable() const {
  if (off_ < len_ || (ssl_ != nullptr && SSL_pending(ssl_) > 0)) return true;
  return Await(fd_, POLLIN);
}

bool ConnectionStream::is_writable() const {
  return Await(fd_, POLLOUT);
}

ssize_t ConnectionStream::Fill() {
  // Discards whatever the buffer holds, so call it only when off_ has reached len_. On failure the
  // buffer stays empty.
  off_ = 0;
  len_ = 0;
  ssize_t n = 0;
  if (ssl_ != nullptr) {
    n = SSL_read(ssl_, buf_, sizeof buf_);
    if (n <= 0) return SSL_get_error(ssl_, static_cast<int>(n)) == SSL_ERROR_ZERO_RETURN ? 0 : -1;
  } else {
    do {
      n = ::recv(fd_, buf_, sizeof buf_, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return n;
  }
  len_ = static_cast<size_t>(n);
  return n;
}

ssize_t ConnectionStream::read(char* ptr, size_t size) {
  // The end of the stream and an error both come out as -1.
  if (off_ >= len_ && Fill() <= 0) return -1;
  if (expect_request_) {
    expect_request_ = false;
    table_.SetPhase(id_, Phase::kHeaders);
  }
  // May give less than asked: with 30 bytes left, a read of 100 returns 30 and does not touch the
  // socket.
  const size_t n = std::min(size, len_ - off_);
  std::memcpy(ptr, buf_ + off_, n);
  off_ += n;
  return static_cast<ssize_t>(n);
}

ssize_t ConnectionStream::write(const char* ptr, size_t size) {
  if (ssl_ != nullptr) {
    // SSL_write takes an int, so a larger size is cut to 1 GiB and the caller sees the smaller
    // count.
    const int n = SSL_write(ssl_, ptr, static_cast<int>(std::min<size_t>(size, 1 << 30)));
    return n > 0 ? n : -1;
  }
  ssize_t n = 0;
  do {
    n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n;
}

void ConnectionStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  SocketAddress(fd_, true, ip, port);
}

void ConnectionStream::get_local_ip_and_port(std::string& ip, int& port) const {
  SocketAddress(fd_, false, ip, port);
}

}  // namespace tavrel::http
