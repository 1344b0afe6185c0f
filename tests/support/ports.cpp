#include "support/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace tavrel::testsupport {

namespace {

int Socket(Protocol protocol) {
  return ::socket(AF_INET, (protocol == Protocol::kTCP ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC,
                  0);
}

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

}  // namespace

uint16_t FreePort(Protocol protocol) {
  const int fd = Socket(protocol);
  sockaddr_in a = Loopback(0);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::perror("testsupport: free port");
    std::abort();
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

bool PortInUse(Protocol protocol, uint16_t port) {
  const int fd = Socket(protocol);
  if (fd < 0) return false;
  const sockaddr_in a = Loopback(port);
  const bool taken = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0;
  ::close(fd);
  return taken;
}

}  // namespace tavrel::testsupport
