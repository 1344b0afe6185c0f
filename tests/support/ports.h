// Test support: loopback ports for the servers and peers a test starts itself.
//
// FreePort asks the kernel for a port that is free on 127.0.0.1 at that moment and releases it
// at once, so the test can hand it to a program it starts; nothing reserves it afterwards.
// Plain functions; safe on any thread.
#pragma once

#include <cstdint>

namespace tavrel::testsupport {

enum class Protocol { kTCP, kUDP };

// A port on 127.0.0.1 that was free for protocol a moment ago (the kernel's pick). Aborts the
// test program when no socket can be bound at all.
uint16_t FreePort(Protocol protocol = Protocol::kTCP);

// Whether some IPv4 socket of protocol is bound to port on 127.0.0.1 or on every address, for
// example a peer that has started listening. Read from the kernel's socket table, never by
// binding the port: a probe that held the port for a moment would make the peer it waits for
// fail to bind when both meet.
bool PortInUse(Protocol protocol, uint16_t port);
// The same for IPv6 sockets bound to ::1 or to every address.
bool PortInUse6(Protocol protocol, uint16_t port);

}  // namespace tavrel::testsupport
