// Files and folders of a test's own. Plain functions; safe on any thread.
#pragma once

#include <string>

namespace tavrel::testsupport {

// A fresh folder /tmp/<prefix>-XXXXXX that other users may enter (an unprivileged program
// started by a test may run from it). Aborts the test program when none can be made.
std::string TempDir(const std::string& prefix);

// The whole file ("" when it cannot be read).
std::string ReadFile(const std::string& path);
// Writes content to path, replacing what was there.
void WriteFile(const std::string& path, const std::string& content);
bool Exists(const std::string& path);

}  // namespace tavrel::testsupport
