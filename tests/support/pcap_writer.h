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
  explicit PcapWriter(int link_type = 1, bool nanosecond = true, uint32_t snap_len = 65535);

  // Appends one record. orig_len 0 means the frame's size; a larger orig_len marks the record
  // as truncated. Frames longer than the snap length are cut to it.
  void Add(int64_t timestamp_ns, std::span<const uint8_t> frame, uint32_t orig_len = 0);

  const std::vector<uint8_t>& Bytes() const { return buf_; }
  size_t Count() const { return count_; }
  // Writes the file; aborts the test program when it cannot.
  void WriteFile(const std::string& path) const;

 private:
  bool nanosecond_;
  uint32_t snap_len_;
  std::vector<uint8_t> buf_;
  size_t count_ = 0;
};

// A fresh path in a per-process temporary directory (removed at exit), ending in name.
std::string TempPath(const std::string& name);

}  // namespace tavrel::testsupport
