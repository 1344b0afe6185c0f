// ConnectionStream: the byte stream of one accepted connection, plain or TLS, as the HTTP
// library reads requests from it and writes answers to it.
//
// Reads and writes block without a time-out of their own: the connection's deadlines are the
// ConnectionTable's, whose reaper shuts the socket down, which ends a blocked call at once.
// Reads are buffered (the library reads request lines a byte at a time). The first byte of a
// request moves the connection from kIdle to kHeaders in the table. Writes never raise SIGPIPE.
//
// Thread-safety: one connection, one thread; not to be shared.
#pragma once

#include <openssl/ssl.h>

#include <httplib.h>
#include <cstdint>
#include <string>

#include "http/connections.h"

namespace tavrel::http {

class ConnectionStream final : public httplib::Stream {
 public:
  // ssl, when not null, is an accepted TLS session over fd; the caller keeps owning both.
  ConnectionStream(int fd, SSL* ssl, ConnectionTable& table, uint64_t id);

  // Waits until the connection has input or has ended; false when it has ended.
  bool WaitForRequest();
  // The next byte read starts a request.
  void ExpectRequest() { expect_request_ = true; }

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return fd_; }

 private:
  // Reads more into the buffer; the count read, 0 at the end, negative on error.
  ssize_t Fill();

  const int fd_;
  SSL* const ssl_;
  ConnectionTable& table_;
  const uint64_t id_;
  bool expect_request_ = false;
  char buf_[16 * 1024];
  size_t off_ = 0;
  size_t len_ = 0;
};

// The address and port of a socket's peer (remote) or of its own end.
void SocketAddress(int fd, bool remote, std::string& ip, int& port);

}  // namespace tavrel::http
