// The monitor's command line: its flags, the checks on them, and the node identifier.
//
// registerFlags defines every flag on a FlagSet; the returned cliFlags points into the
// variables the set fills, so it is read after parsing. blankSecretArgs removes the Redis
// password from the process's own argument vector once parsing is done, so that ps and
// /proc/PID/cmdline never show it. Plain functions; call them from the main thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/flags.h"

namespace tavrel::cli {

struct cliFlags {
  bool* showVersion;
  std::string* iface;
  std::string* bpf;
  std::string* listen;
  bool* promiscuous;
  int64_t* pcapBufferMB;
  uint64_t* rtpPortLow;
  uint64_t* rtpPortHigh;
  std::string* redisAddr;
  std::string* redisPassword;
  std::string* nodeID;
  std::chrono::nanoseconds* dialogTTL;
  bool* collectorCapture;
  bool* collectorSIP;
  bool* collectorRTP;
  bool* disableExporterMetrics;
  int64_t* maxRequests;
  std::string* webConfigFile;
  std::string* logLevelStr;
  // The TCP reassembler's diagnostics switches; the program itself does not read them.
  bool* assemblyDebugLog;
  bool* assemblyMemuseLog;
};

cliFlags registerFlags(base::FlagSet& fs);

// text when not empty, else the host name, else "unknown".
std::string resolveNodeID(std::string_view text);

// RTP collection without SIP collection needs the shared store to learn media addresses.
base::Status validateCollectorConfig(bool collectorSIP, bool collectorRTP,
                                     std::string_view redisAddr);

// Overwrites the value of every -redis-password flag among the arguments the flag set
// consumed (argv[1] up to the first argument it left over) with NUL bytes.
void blankSecretArgs(const base::FlagSet& fs, int argc, char** argv);

}  // namespace tavrel::cli
