/*
 * Turns a CallRecord into one line of JSON, with times as UTC text and durations as seconds.
 * Optional figures that are not known leave their keys out instead of showing zero.
 */
#include "callrecords/record.h"

#include <time.h>

#include <cstdio>

#include <nlohmann/json.hpp>

namespace tavrel::callrecords {
namespace {

using Json = nlohmann::ordered_json;

constexpr int64_t kNanosPerSecond = 1'000'000'000;

// Whole seconds plus the nanosecond remainder, so that whole seconds stay exact.
double Seconds(int64_t ns) {
  // NOLINTNEXTLINE(bugprone-integer-division): the truncation is the point.
  return static_cast<double>(ns / kNanosPerSecond) +
         static_cast<double>(ns % kNanosPerSecond) / 1e9;
}

// silence_ratio is left out when nothing was analysed, so a reader can tell that from a measured
// 0.
Json DirectionJSON(const DirectionMedia& d) {
  Json j;
  j["direction"] = d.direction;
  j["codec"] = d.codec;
  j["packets"] = d.packets;
  j["lost"] = d.lost;
  j["loss_ratio"] = d.loss_ratio;
  j["jitter_seconds"] = d.jitter_seconds;
  j["mos"] = d.mos;
  if (d.silence_ratio) j["silence_ratio"] = *d.silence_ratio;
  return j;
}

}  // namespace

std::string FormatRFC3339Nano(int64_t unix_ns) {
  int64_t secs = unix_ns / kNanosPerSecond;
  int64_t frac = unix_ns % kNanosPerSecond;
  // For -1 ns, division gives second 0 and remainder -1; the adjustment makes that second -1 and
  // 999999999, printed as 1969-12-31T23:59:59.999999999Z.
  if (frac < 0) {  // before 1970: the fraction counts forward from the earlier second
    frac += kNanosPerSecond;
    --secs;
  }
  const time_t t = static_cast<time_t>(secs);
  tm utc{};
  gmtime_r(&t, &utc);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%09lldZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<long long>(frac));
  return buf;
}

// ordered_json keeps insertion order, so the order of these assignments is the order of the keys
// in the line.
std::string ToJSON(const CallRecord& r) {
  Json j;
  j["call_id"] = r.call_id;
  j["start"] = FormatRFC3339Nano(r.start_ns);
  j["src_ip"] = r.src_ip;
  j["dst_ip"] = r.dst_ip;
  j["from_domain"] = r.from_domain;
  j["to_domain"] = r.to_domain;
  j["outcome"] = r.outcome;
  j["state"] = r.state;
  if (r.final_status != 0) j["final_status"] = r.final_status;
  if (r.post_dial_delay_ns) j["post_dial_delay_seconds"] = Seconds(*r.post_dial_delay_ns);
  if (r.setup_time_ns) j["setup_time_seconds"] = Seconds(*r.setup_time_ns);
  if (r.duration_ns) j["duration_seconds"] = Seconds(*r.duration_ns);
  if (r.media) {
    Json dirs = Json::array();
    for (const auto& d : r.media->directions) dirs.push_back(DirectionJSON(d));
    j["media"] = std::move(dirs);
    j["one_way_audio"] = r.media->one_way_audio;
    j["mute_phases"] = r.media->mute_phases;
  }
  j["no_media"] = r.no_media;
  j["node_id"] = r.node_id;
  // Indent -1 keeps the object on one line, and line breaks inside strings are escaped, so the
  // newline added below is the only one. The default error handler would throw on invalid UTF-8,
  // and FileWriter's thread has nothing to catch it.
  std::string line = j.dump(-1, ' ', false, Json::error_handler_t::replace);
  line += '\n';
  return line;
}

}  // namespace tavrel::callrecords
