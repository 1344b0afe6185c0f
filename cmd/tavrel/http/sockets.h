// A socket chore of the listener that the HTTP library leaves out: the length of the accept
// queue.
//
// Plain functions over file descriptors; safe on any thread.
#pragma once

#include <sys/socket.h>

namespace tavrel::http {

// Gives listening socket fd the longest accept queue the system allows (net.core.somaxconn)
// instead of the library's 5. False, with errno set, when listen(2) refuses.
bool UseLongestBacklog(int fd);

}  // namespace tavrel::http
