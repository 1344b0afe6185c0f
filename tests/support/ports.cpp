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

namespace {

// Whether the kernel's socket table at path lists a socket bound to port on an address for
// which local(hex digits of the address) holds. One line per socket: "sl local_address
// rem_address ...", the address as the hex digits of its 32-bit words as stored (network order
// read natively), the port as a hex number.
template <typename Local>
bool Listed(const char* path, uint16_t port, Local local) {
  std::ifstream table(path);
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, bound;
    if (!(fields >> slot >> bound)) continue;
    const size_t colon = bound.find(':');
    if (colon == std::string::npos) continue;
    if (static_cast<uint16_t>(std::stoul(bound.substr(colon + 1), nullptr, 16)) == port &&
        local(bound.substr(0, colon))) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool PortInUse(Protocol protocol, uint16_t port) {
  return Listed(protocol == Protocol::kTCP ? "/proc/net/tcp" : "/proc/net/udp", port,
                [](const std::string& hex) {
                  const auto address = static_cast<uint32_t>(std::stoul(hex, nullptr, 16));
                  return address == htonl(INADDR_LOOPBACK) || address == htonl(INADDR_ANY);
                });
}

bool PortInUse6(Protocol protocol, uint16_t port) {
  // ::1 is the last of four words; as stored, its 1 is the first byte of that word.
  const uint32_t one = htonl(1);
  char loopback[33];
  std::snprintf(loopback, sizeof loopback, "000000000000000000000000%08X", one);
  return Listed(
      protocol == Protocol::kTCP ? "/proc/net/tcp6" : "/proc/net/udp6", port,
      [&](const std::string& hex) { return hex == loopback || hex == std::string(32, '0'); });
}

}  // namespace tavrel::testsupport
