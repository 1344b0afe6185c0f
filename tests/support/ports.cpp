#include "support/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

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
  // One line per socket: "sl local_address rem_address ...", the address as the hex digits of
  // the 32-bit word as stored (network order read natively), the port as a hex number.
  std::ifstream table(protocol == Protocol::kTCP ? "/proc/net/tcp" : "/proc/net/udp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local;
    if (!(fields >> slot >> local)) continue;
    const size_t colon = local.find(':');
    if (colon == std::string::npos) continue;
    const auto address = static_cast<uint32_t>(std::stoul(local.substr(0, colon), nullptr, 16));
    const auto bound = static_cast<uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16));
    if (bound == port && (address == htonl(INADDR_LOOPBACK) || address == htonl(INADDR_ANY))) {
      return true;
    }
  }
  return false;
}

}  // namespace tavrel::testsupport
