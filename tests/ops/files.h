// Test helpers of the operations tests: files and folders of a test's own, and the shell-like
// reading of the /etc/default file. Plain functions; safe on any thread.
#pragma once

#include <string>
#include <vector>

#include "support/files.h"

namespace tavrel::ops {

using testsupport::Exists;
using testsupport::ReadFile;
using testsupport::WriteFile;

// A fresh folder under /tmp that other users may enter (an unprivileged program started by
// the test runs from it). Aborts the test program when none can be made.
inline std::string TempDir() {
  return testsupport::TempDir("tavrel-ops");
}

// The value of `key=` in a file of systemd's or the shell's KEY=value lines: the last such
// line, with one pair of surrounding double quotes removed; "" when there is none.
std::string Setting(const std::string& text, const std::string& key);

// Splits on spaces and tabs, as systemd splits an unquoted $VAR in ExecStart.
std::vector<std::string> Words(const std::string& text);

}  // namespace tavrel::ops
