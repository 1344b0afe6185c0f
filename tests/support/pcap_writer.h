// Test support: writes classic pcap capture files (nanosecond magic 0xa1b23c4d or microsecond
// 0xa1b2c3d4, little-endian) from frames, and temporary paths to put them. Not thread-safe;
// one writer per test.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tavrel::testsupport {

class PcapWriter {
 public:
  explicit PcapWriter(int linkType = 1, bool nanosecond = true, uint32_t snapLen = 65535);

  // Appends one record. origLen 0 means the frame's size; a larger origLen marks the record
  // as truncated. Frames longer than the snap length are cut to it.
  void add(int64_t timestampNs, std::span<const uint8_t> frame, uint32_t origLen = 0);

  const std::vector<uint8_t>& bytes() const { return buf_; }
  size_t count() const { return count_; }
  // Writes the file; aborts the test program when it cannot.
  void writeFile(const std::string& path) const;

 private:
  bool nanosecond_;
  uint32_t snapLen_;
  std::vector<uint8_t> buf_;
  size_t count_ = 0;
};

// A fresh path in a per-process temporary directory (removed at exit), ending in name.
std::string tempPath(const std::string& name);

}  // namespace tavrel::testsupport
