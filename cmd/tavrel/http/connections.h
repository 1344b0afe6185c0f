// ConnectionTable: every connection of the listener, what it is doing and how long it may take,
// so that clients which hold connections without completing requests cannot starve the others.
//
// A connection is in one phase at a time. kIdle: waiting for the first byte of a request (a new
// connection, or one kept alive after an answer); kHeaders: from that byte to the end of the
// request's headers; kBody: reading the body and checking the request; kServing: a request has
// been read and is being answered. Each phase but kServing has a deadline from its start; a
// reaper thread shuts down (shutdown(2), both directions) every connection past its deadline,
// which ends the blocked read of the thread that serves it. An answer being written has no
// deadline: a scraper that reads slowly still gets it whole.
//
// Room is bounded twice. At most max_per_address connections per client address: a new one
// beyond that sheds the oldest of that address's connections that is not serving (or, if all
// are serving, is refused). At most max_connections in all: the accept loop, before it hands on
// a new connection, sheds the oldest connection that is not serving and waits for its slot. A
// client that completes its request promptly is therefore always served.
//
// Shutdown: CloseWaiting shuts every connection that is not serving at once (and every one that
// stops serving later); CloseAll shuts the rest.
//
// The table never closes a descriptor: the serving thread calls Close before it closes its
// socket, and every shutdown(2) happens under the table's mutex, so a descriptor number that
// has been reused is never touched.
//
// Thread-safety: every method may be called from any thread. One mutex guards the table; it is
// held only for bookkeeping and shutdown(2), never across a blocking call.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace tavrel::http {

struct ConnectionLimits {
  size_t max_connections = 4096;
  size_t max_per_address = 64;
  // How long a connection may wait for the first byte of a request.
  std::chrono::milliseconds idle = std::chrono::seconds(5);
  // From a request's first byte to the end of its headers.
  std::chrono::milliseconds headers = std::chrono::seconds(10);
  // From the end of the headers until the request is read and checked.
  std::chrono::milliseconds body = std::chrono::seconds(10);
};

enum class Phase { kIdle, kHeaders, kBody, kServing };

class ConnectionTable {
 public:
  explicit ConnectionTable(ConnectionLimits limits);
  // Stops the reaper. Connections still open are left to their threads.
  ~ConnectionTable();
  ConnectionTable(const ConnectionTable&) = delete;
  ConnectionTable& operator=(const ConnectionTable&) = delete;

  // Called by the accept loop before it starts serving a new connection: waits until a slot is
  // free, shedding the oldest connection that is not serving while none is, and takes it.
  // Returns the connection's id; ids grow in the order connections were accepted.
  uint64_t Reserve();

  // Enters fd, connected from address, in kIdle, into the slot Reserve took for id. At the
  // address's cap the address's oldest waiting connection is shed; when that would be this one,
  // or all the others are serving, nothing is entered: the slot is given back, the result is
  // empty and the caller closes fd.
  std::optional<uint64_t> Open(uint64_t id, int fd, const std::string& address);
  // Removes the connection and frees its slot; call before closing its descriptor.
  void Close(uint64_t id);
  // Moves the connection to phase p; its deadline starts now. After CloseWaiting, a
  // connection that leaves kServing is shut at once.
  void SetPhase(uint64_t id, Phase p);
  // Whether the connection is in kIdle (its next read is a request's first byte).
  bool IsIdle(uint64_t id) const;

  // Shuts every connection that is not serving now, and every one as soon as it stops.
  void CloseWaiting();
  // Shuts every connection.
  void CloseAll();

  size_t Open() const;
  size_t MaxConnections() const { return limits_.max_connections; }

 private:
  struct Conn {
    int fd;
    std::string address;
    Phase phase;
    std::chrono::steady_clock::time_point since;
    bool shut;
  };
  // Shuts c (once). Requires mu_.
  static void Shut(Conn& c);
  // The oldest connection that is not serving or already shut, of address when given; end()
  // when there is none. Requires mu_.
  std::map<uint64_t, Conn>::iterator OldestWaiting(const std::string* address);
  std::chrono::milliseconds Limit(Phase p) const;
  void Reap();

  const ConnectionLimits limits_;
  mutable std::mutex mu_;
  std::condition_variable cv_;         // a slot was freed
  std::condition_variable reaper_cv_;  // the reaper is to stop
  // Guarded by mu_. Ids grow in accept order, so the map's order is the connections' age.
  std::map<uint64_t, Conn> conns_;
  std::map<std::string, size_t> per_address_;
  size_t reserved_ = 0;  // slots taken: open connections and ones about to open
  uint64_t next_id_ = 1;
  bool closing_ = false;
  bool stop_reaper_ = false;
  std::thread reaper_;
};

}  // namespace tavrel::http
