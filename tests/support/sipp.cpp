/*
 * Prepares a SIPp run without starting it: a scenario copy with its media path filled in, a media
 * port, and an argument list that takes both. The caller passes that list to whatever launches the
 * program.
 */
#include "support/sipp.h"

#include "support/files.h"
#include "support/ports.h"

namespace tavrel::testsupport {

std::string SippScenario(const std::string& scenario_dir, const std::string& dir,
                         const std::string& name) {
  std::string xml = ReadFile(scenario_dir + "/" + name);
  const std::string token = "@G711_PCAP@";
  const std::string media = kSippG711;
  // The search resumes where the path was just inserted, which ends only because the path does not
  // itself contain the token.
  for (auto at = xml.find(token); at != std::string::npos; at = xml.find(token, at)) {
    xml.replace(at, token.size(), media);
  }
  WriteFile(dir + "/" + name, xml);
  return dir + "/" + name;
}

uint16_t SippMediaPort() {
  for (;;) {
    const uint16_t audio = FreePort(Protocol::kUDP);
    // The range check comes first because audio + 2 must still fit 16 bits: 65533 gives 65535, but
    // 65534 would wrap to port 0. A rejected pick just asks the kernel again.
    if (audio <= UINT16_MAX - 2 && !PortInUse(Protocol::kUDP, audio + 2)) return audio;
  }
}

std::vector<std::string> SippCommand(const std::string& scenario, uint16_t port, uint16_t media,
                                     int calls, const std::string& remote) {
  std::vector<std::string> a = {"sipp",
                                "-sf",
                                scenario,
                                "-i",
                                "127.0.0.1",
                                "-p",
                                std::to_string(port),
                                "-mp",
                                std::to_string(media),
                                "-m",
                                std::to_string(calls),
                                "-l",
                                "1",
                                "-nostdin",
                                "-timeout",
                                "60s",
                                "-timeout_error",
                                "-nr"};
  if (!remote.empty()) a.push_back(remote);
  return a;
}

}  // namespace tavrel::testsupport
