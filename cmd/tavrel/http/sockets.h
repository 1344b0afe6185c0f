// Socket chores of the listener that the HTTP library leaves out: the length of the accept
// queue, and ending the reads of the connections it has accepted.
//
// Plain functions over file descriptors; safe on any thread.
#pragma once

#include <sys/socket.h>

#include <functional>

namespace tavrel::http {

// Gives listening socket fd the longest accept queue the system allows (net.core.somaxconn)
// instead of the library's 5. False, with errno set, when listen(2) refuses.
bool UseLongestBacklog(int fd);

// Shuts the reading side of every connected TCP socket of this process whose local address is
// local (its port, and its address unless local is a wildcard) and for whose client port busy
// is false: the thread that waits for the next request on one sees the end of input at once.
// Busy connections are left alone, as the library would not write an answer on a socket that
// reads the end of input. Returns how many were shut.
int ShutReadsOfIdleConnections(const sockaddr_storage& local,
                               const std::function<bool(int peer_port)>& busy);

}  // namespace tavrel::http
