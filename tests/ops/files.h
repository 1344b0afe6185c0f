// Test helpers of the operations tests: files and folders of a test's own, and the shell-like
// reading of the /etc/default file. Plain functions; safe on any thread.
#pragma once

#include <string>
#include <vector>

namespace tavrel::ops {

// A fresh folder under /tmp that other users may enter (an unprivileged program started by
// the test runs from it). Aborts the test program when none can be made.
std::string TempDir();

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);
bool Exists(const std::string& path);

// The value of `key=` in a file of systemd's or the shell's KEY=value lines: the last such
// line, with one pair of surrounding double quotes removed; "" when there is none.
std::string Setting(const std::string& text, const std::string& key);

// Splits on spaces and tabs, as systemd splits an unquoted $VAR in ExecStart.
std::vector<std::string> Words(const std::string& text);

}  // namespace tavrel::ops
