// SIPp as a peer of the whole-program tests: the scenarios of tests/e2e/sipp and the command
// lines that run them on the loopback interface. Plain functions; safe on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tavrel::testsupport {

// SIPp's own G.711 A-law capture, which the answering scenarios play as media.
inline constexpr const char* kSippG711 = "/usr/share/sip-tester/g711a.pcap";

// Copies scenario_dir/name into dir with the media capture's path filled in, and returns the
// copy's path.
std::string SippScenario(const std::string& scenario_dir, const std::string& dir,
                         const std::string& name);

// A media port for SIPp on 127.0.0.1: SIPp binds it and the port two above (its audio and video
// sockets) and fails when either is taken, so both were free a moment ago.
uint16_t SippMediaPort();

// The command line of SIPp running scenario on 127.0.0.1:port with media ports from media, for
// calls calls one at a time; remote ("host:port") makes it the calling side. SIPp never
// retransmits: nothing is lost on loopback, and a retransmission that a slow peer provokes
// would add messages to what the tests count.
std::vector<std::string> SippCommand(const std::string& scenario, uint16_t port, uint16_t media,
                                     int calls, const std::string& remote = "");

}  // namespace tavrel::testsupport
