/*
 * Formats log records as JSON objects or plain text lines and hands each to a sink or a standard
 * stream. Write builds the whole line in a local string without a lock; Emit then takes
 * g_write_mu, so lines from concurrent calls do not mix. Level and format are atomics that may
 * change while other threads log, and the sink is swapped under the same mutex. ParseLevel and
 * LevelName convert between numbers and names with offsets.
 */
#include "base/log.h"

#include <array>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "base/format.h"

namespace tavrel::base::log {
namespace {

std::atomic<int> g_level{kInfo};
std::atomic<bool> g_json{false};
// Held for the whole hand-over of a line, so a slow sink or stream holds up other threads that
// log.
std::mutex g_write_mu;
// Guarded by g_write_mu.
std::function<void(std::string_view)> g_sink;

// Merges the lambdas' call operators into one overload set for std::visit. An alternative without
// its own lambda may be taken by one it converts to: a const char* would go to the bool lambda,
// since a built-in conversion beats one to string_view.
template <typename... Ts>
struct Overload : Ts... {
  using Ts::operator()...;
};
template <typename... Ts>
Overload(Ts...) -> Overload<Ts...>;

// Appends s as a quoted JSON string. The output is valid UTF-8 whatever bytes s holds.
void AppendJSONString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // Copy one valid UTF-8 sequence, or write U+FFFD for a bad byte.
    size_t n = 0;
    // Grows the candidate a byte at a time, taking only continuation bytes after the first, until
    // it is valid. The bytes E2 80 A8 fail at lengths 1 and 2 and pass at 3. The first byte is
    // taken unconditionally, so n is at least 1.
    while (i + n < s.size() && n < 4 &&
           (n == 0 || (static_cast<unsigned char>(s[i + n]) & 0xC0) == 0x80)) {
      ++n;
      if (ValidUTF8(s.substr(i, n))) break;
    }
    const std::string_view seq = s.substr(i, n);
    if (!ValidUTF8(seq)) {
      out += "\\ufffd";
      ++i;
    } else if (seq == "\xE2\x80\xA8") {
      out += "\\u2028";
      i += n;
    } else if (seq == "\xE2\x80\xA9") {
      out += "\\u2029";
      i += n;
    } else {
      out += seq;
      i += n;
    }
  }
  out += '"';
}

// Without a precision, to_chars writes the shortest digits that read back as the same value,
// whatever the locale: 0.1 stays 0.1. The longest such text has 24 characters, so the buffer
// suffices.
void AppendDouble(std::string& out, double v) {
  std::array<char, 32> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  if (ec != std::errc()) return;
  out.append(buf.data(), end);
}

// Numbers and booleans go out bare, text and errors as JSON strings. A duration is its integer
// count of nanoseconds, unlike the formatted text ValueText gives. A null C string becomes "".
void AppendValueJSON(std::string& out, const Value& v) {
  std::visit(Overload{
                 [&](const std::string& s) { AppendJSONString(out, s); },
                 [&](std::string_view s) { AppendJSONString(out, s); },
                 [&](const char* s) { AppendJSONString(out, s ? s : ""); },
                 [&](bool b) { out += b ? "true" : "false"; },
                 [&](int64_t i) { out += std::to_string(i); },
                 [&](uint64_t i) { out += std::to_string(i); },
                 [&](int i) { out += std::to_string(i); },
                 [&](unsigned i) { out += std::to_string(i); },
                 [&](double d) { AppendDouble(out, d); },
                 [&](std::chrono::nanoseconds d) { out += std::to_string(d.count()); },
                 [&](const base::Error& e) { AppendJSONString(out, e.Text()); },
             },
             v);
}

// Returns the bare text; Write decides whether it needs quotes.
std::string ValueText(const Value& v) {
  return std::visit(Overload{
                        [](const std::string& s) { return s; },
                        [](std::string_view s) { return std::string(s); },
                        [](const char* s) { return std::string(s ? s : ""); },
                        [](bool b) { return std::string(b ? "true" : "false"); },
                        [](int64_t i) { return std::to_string(i); },
                        [](uint64_t i) { return std::to_string(i); },
                        [](int i) { return std::to_string(i); },
                        [](unsigned i) { return std::to_string(i); },
                        [](double d) {
                          std::string s;
                          AppendDouble(s, d);
                          return s;
                        },
                        [](std::chrono::nanoseconds d) { return FormatDuration(d); },
                        [](const base::Error& e) { return e.Text(); },
                    },
                    v);
}

// Local time as RFC 3339 with up to nine fractional digits, trailing zeros dropped.
void AppendTime(std::string& out) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm lt{};
  localtime_r(&ts.tv_sec, &lt);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &lt);
  out += buf;
  if (ts.tv_nsec != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09ld", ts.tv_nsec);
    // A nonzero tv_nsec has a nonzero digit, so the trimming stops before the point: 120000000
    // gives .12.
    std::string_view f(frac);
    while (f.back() == '0') f.remove_suffix(1);
    out += f;
  }
  const long off = lt.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    // The sign is written separately, so hours and minutes come from the absolute value: -12600
    // seconds gives -03:30.
    const long a = off < 0 ? -off : off;
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, (a / 60) % 60);
    out += buf;
  }
}

void AppendPlainTime(std::string& out) {
  const std::time_t t = std::time(nullptr);
  tm lt{};
  localtime_r(&t, &lt);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &lt);
  out += buf;
}

// The sink runs with g_write_mu held, so it must not log or call SetSink itself: the mutex is not
// recursive.
void Emit(std::string_view line, bool json) {
  std::lock_guard lk(g_write_mu);
  if (g_sink) {
    g_sink(line);
    return;
  }
  std::FILE* f = json ? stdout : stderr;
  std::fwrite(line.data(), 1, line.size(), f);
  // stdout is usually fully buffered when it is not a terminal; without the flush, lines would
  // appear late or be lost in a crash.
  std::fflush(f);
}

}  // namespace

// Names lvl after the nearest named level at or below it, plus the distance: kInfo + 2 is INFO+2.
// Levels below kDebug count down from it, as in DEBUG-1, where to_string supplies the minus sign.
std::string LevelName(int lvl) {
  auto str = [](const char* base, int off) {
    std::string s(base);
    if (off > 0) s += '+';
    if (off != 0) s += std::to_string(off);
    return s;
  };
  if (lvl < kInfo) return str("DEBUG", lvl - kDebug);
  if (lvl < kWarn) return str("INFO", lvl - kInfo);
  if (lvl < kError) return str("WARN", lvl - kWarn);
  return str("ERROR", lvl - kError);
}

// Reads the names LevelName writes, in any letter case: "warn+1" gives kWarn + 1. An unknown name
// or a malformed offset gives nullopt.
std::optional<int> ParseLevel(std::string_view text) {
  std::string_view name = text;
  int offset = 0;
  if (const auto i = text.find_first_of("+-"); i != std::string_view::npos) {
    name = text.substr(0, i);
    std::string_view num = text.substr(i);
    const bool neg = num[0] == '-';
    num.remove_prefix(1);
    // One sign only, then digits ("info+-2" is no level).
    if (num.empty() || num[0] < '0' || num[0] > '9') return std::nullopt;
    auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), offset);
    // Rejects an offset too large for int, and trailing text as in "info+2x".
    if (ec != std::errc() || p != num.data() + num.size()) return std::nullopt;
    if (neg) offset = -offset;
  }
  std::string upper(name);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  int base;
  if (upper == "DEBUG") {
    base = kDebug;
  } else if (upper == "INFO") {
    base = kInfo;
  } else if (upper == "WARN") {
    base = kWarn;
  } else if (upper == "ERROR") {
    base = kError;
  } else {
    return std::nullopt;
  }
  return base + offset;
}

void SetLevel(int lvl) {
  // Relaxed is enough because no other data is published through the level; another thread may go
  // by the old one for a moment.
  g_level.store(lvl, std::memory_order_relaxed);
}
int Level() {
  return g_level.load(std::memory_order_relaxed);
}

void Write(int lvl, std::string_view msg, std::initializer_list<Attr> attrs) {
  if (!Enabled(lvl)) return;
  std::string line;
  line.reserve(128);
  // Read once, so that the line's format and the stream Emit picks agree even if UseJSON runs
  // meanwhile.
  const bool json = g_json.load(std::memory_order_acquire);
  if (json) {
    line += "{\"time\":\"";
    AppendTime(line);
    line += "\",\"level\":";
    AppendJSONString(line, LevelName(lvl));
    line += ",\"msg\":";
    AppendJSONString(line, msg);
    for (const auto& a : attrs) {
      line += ',';
      AppendJSONString(line, a.key);
      line += ':';
      AppendValueJSON(line, a.value);
    }
    line += "}\n";
  } else {
    AppendPlainTime(line);
    line += ' ';
    line += LevelName(lvl);
    line += ' ';
    line += msg;
    for (const auto& a : attrs) {
      line += ' ';
      line += a.key;
      line += '=';
      std::string v = ValueText(a.value);
      // Quotes a value that would blur the key=value layout: an empty one, one with a space, quote
      // or equals sign, invalid UTF-8, or anything Quote would escape. Thus abc stays bare and a b
      // is quoted.
      const bool needs_quote = v.empty() || v.find_first_of(" \"=") != std::string::npos ||
                               !ValidUTF8(v) || Quote(v) != "\"" + v + "\"";
      line += needs_quote ? Quote(v) : v;
    }
    line += '\n';
  }
  Emit(line, json);
}

void UseJSON() {
  g_json.store(true, std::memory_order_release);
}

// An empty function brings back the standard streams. Since Emit calls the sink under the same
// lock, the old sink is no longer running once this returns.
void SetSink(std::function<void(std::string_view)> sink) {
  std::lock_guard lk(g_write_mu);
  g_sink = std::move(sink);
}

}  // namespace tavrel::base::log
