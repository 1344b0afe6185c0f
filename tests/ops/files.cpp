/*
 * Reads KEY=value text for the tests: Setting scans the whole text, letting later lines override
 * earlier ones, and Words cuts such a value into arguments.
 */
#include "ops/files.h"

#include <sstream>

namespace tavrel::ops {

std::string Setting(const std::string& text, const std::string& key) {
  std::istringstream in(text);
  std::string value;
  for (std::string line; std::getline(in, line);) {
    // Matches from column 0, so a commented-out "#KEY=" line is skipped.
    if (line.rfind(key + "=", 0) != 0) continue;
    value = line.substr(key.size() + 1);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
  }
  return value;
}

std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

}  // namespace tavrel::ops
