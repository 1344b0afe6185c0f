// The process-wide structured log.
//
// Until UseJSON() is called, records go to standard error as plain text
// ("YYYY/MM/DD HH:MM:SS LEVEL message key=value ..."). After it, every record is one JSON object
// per line on standard output with the keys time, level, msg and then the attributes in order.
// The level is one atomic variable read on every record and changeable at run time; writes are
// serialised by one mutex. Every function here is safe on any thread.
//
// On hot paths guard the call with enabled() so that no attribute is built for nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"

namespace tavrel::base::log {

inline constexpr int kDebug = -4;
inline constexpr int kInfo = 0;
inline constexpr int kWarn = 4;
inline constexpr int kError = 8;

// "DEBUG", "INFO", "WARN", "ERROR", or the nearest named level below with a signed offset
// ("INFO+2", "DEBUG-2").
std::string LevelName(int lvl);

// A level name in any letter case, optionally followed by a signed decimal offset.
std::optional<int> ParseLevel(std::string_view text);

void SetLevel(int lvl);
int Level();
inline bool Enabled(int lvl) {
  return lvl >= Level();
}

using Value = std::variant<std::string, std::string_view, const char*, bool, int64_t, uint64_t, int,
                           unsigned, double, std::chrono::nanoseconds, base::Error>;

struct Attr {
  std::string_view key;
  Value value;
};

// Writes one record if lvl is enabled.
void Write(int lvl, std::string_view msg, std::initializer_list<Attr> attrs = {});

inline void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  if (Enabled(kDebug)) Write(kDebug, msg, attrs);
}
inline void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  Write(kInfo, msg, attrs);
}
inline void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  Write(kWarn, msg, attrs);
}
inline void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  Write(kError, msg, attrs);
}

// Switches to the JSON log on standard output.
void UseJSON();

// Sends every finished line (with its newline) to sink instead of the standard streams; an
// empty function restores them. For tests.
void SetSink(std::function<void(std::string_view line)> sink);

}  // namespace tavrel::base::log
