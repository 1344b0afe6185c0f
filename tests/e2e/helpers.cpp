/*
 * Fetches a page over loopback HTTP and reads the Prometheus text exposition. ParseExposition
 * turns text into samples, which Sum filters and adds up; LinesOf skips that parsing and keeps the
 * raw lines. No state is kept between calls.
 */
#include "e2e/helpers.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <sstream>

#include <httplib.h>

namespace tavrel::e2e {

std::optional<std::string> HTTPGet(int port, const std::string& path) {
  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(std::chrono::seconds(2));
  c.set_read_timeout(std::chrono::seconds(10));
  auto res = c.Get(path);
  // An answer with any status but 200 also gives nothing, so callers cannot tell it from a failed
  // connection.
  if (!res || res->status != 200) return std::nullopt;
  return res->body;
}

std::vector<Sample> ParseExposition(const std::string& text) {
  std::vector<Sample> out;
  std::stringstream ss(text);
  std::string line;
  while (std::getline(ss, line)) {
    if (line.empty() || line[0] == '#') continue;
    Sample s;
    size_t i = line.find_first_of("{ ");
    if (i == std::string::npos) continue;
    s.name = line.substr(0, i);
    if (line[i] == '{') {
      ++i;
      while (i < line.size() && line[i] != '}') {
        const size_t eq = line.find('=', i);
        if (eq == std::string::npos) break;
        std::string key = line.substr(i, eq - i);
        std::string val;
        size_t j = eq + 2;  // past ="
        for (; j < line.size() && line[j] != '"'; ++j) {
          if (line[j] == '\\' && j + 1 < line.size()) {
            ++j;
            // An escaped n becomes a newline; any other escaped character stands for itself, so \"
            // does not end the value.
            val += line[j] == 'n' ? '\n' : line[j];
          } else {
            val += line[j];
          }
        }
        s.labels[key] = val;
        i = j + 1;
        if (i < line.size() && line[i] == ',') ++i;
      }
      // The search starts past the labels, so spaces inside quoted values are not taken for the
      // separator.
      i = line.find(' ', i);
    }
    if (i == std::string::npos) continue;
    // strtod stops at the first character that is not part of the number, so a trailing timestamp
    // is ignored.
    s.value = std::strtod(line.c_str() + i + 1, nullptr);
    out.push_back(std::move(s));
  }
  return out;
}

double Sum(const std::vector<Sample>& samples, const std::string& name,
           const std::map<std::string, std::string>& want) {
  double total = 0;
  for (const auto& s : samples) {
    if (s.name != name) continue;
    bool match = true;
    for (const auto& [k, v] : want) {
      auto it = s.labels.find(k);
      // Labels not in want are ignored, and an empty want matches every sample of that name.
      match = match && it != s.labels.end() && it->second == v;
    }
    if (match) total += s.value;
  }
  return total;
}

std::vector<std::string> LinesOf(const std::string& text, const std::vector<std::string>& names) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  std::string line;
  while (std::getline(ss, line)) {
    if (line.empty() || line[0] == '#') continue;
    const std::string name = line.substr(0, line.find_first_of("{ "));
    if (std::find(names.begin(), names.end(), name) != names.end()) out.push_back(line);
  }
  // Sorting makes the result independent of the order of exposition; duplicates stay.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tavrel::e2e
