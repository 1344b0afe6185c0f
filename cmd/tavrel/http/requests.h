// RequestsInProgress: which connections of the listener are serving a request right now, so
// that shutdown can close the idle ones at once and leave the others to finish.
//
// The listener serves each connection on a thread of its own, one request after another, so a
// request is tracked by its thread: Begin when the request has been read, End once its answer
// is written (or the connection's thread ends). Connections are told apart by the client's
// port, which is all the socket and the request have in common; two clients on the same port
// only make an idle connection look busy, never the other way round.
// Thread-safety: every method may be called from any thread.
#pragma once

#include <map>
#include <mutex>
#include <thread>

namespace tavrel::http {

class RequestsInProgress {
 public:
  // The calling thread serves a request from the client on remote_port.
  void Begin(int remote_port);
  // The calling thread's request, if any, is done.
  void End();
  // Whether a request from a client on remote_port is in progress.
  bool Busy(int remote_port) const;

 private:
  mutable std::mutex mu_;
  std::map<std::thread::id, int> ports_;  // guarded by mu_
};

}  // namespace tavrel::http
