// Test helpers for whole-program tests: HTTP scrapes, files of a test's own temporary folder
// and the Prometheus text exposition. Child processes, ports and waiting come from
// tests/support. Plain functions and value types; safe on any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/files.h"

namespace tavrel::e2e {

// GET http://127.0.0.1:port/path; nothing when the connection fails.
std::optional<std::string> HTTPGet(int port, const std::string& path);

using testsupport::Exists;
using testsupport::ReadFile;
using testsupport::WriteFile;
// A fresh temporary directory for one test.
inline std::string TempDir() {
  return testsupport::TempDir("tavrel-e2e");
}

// One sample line of the text exposition.
struct Sample {
  std::string name;
  std::map<std::string, std::string> labels;
  double value = 0;
};
std::vector<Sample> ParseExposition(const std::string& text);

// Sum of the samples named name whose labels include every pair of want.
double Sum(const std::vector<Sample>& samples, const std::string& name,
           const std::map<std::string, std::string>& want = {});

// The sample lines (text as exposed) of the given names, sorted, for comparing two expositions.
std::vector<std::string> LinesOf(const std::string& text, const std::vector<std::string>& names);

}  // namespace tavrel::e2e
