#include "http/sockets.h"

#include <climits>

namespace tavrel::http {

bool UseLongestBacklog(int fd) {
  // Linux cuts a longer backlog down to net.core.somaxconn (listen(2)), and calling listen
  // again on a listening socket only changes its backlog.
  return listen(fd, INT_MAX) == 0;
}

}  // namespace tavrel::http
