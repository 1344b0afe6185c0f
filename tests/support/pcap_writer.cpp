/*
 * Builds a capture in memory: the constructor lays down the file header, Add appends records
 * behind it, and WriteFile writes the whole buffer without changing it, so it can be called again
 * after more records. Numbers are stored byte by byte, which makes the file little-endian on any
 * host.
 */
#include "support/pcap_writer.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace tavrel::testsupport {
namespace {

void PutLE32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void PutLE16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}

// One directory per test process, removed when the process ends normally.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tavrel-test-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) {
      std::perror("testsupport: mkdtemp");
      std::abort();
    }
    path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path, ec);
  }
};

}  // namespace

PcapWriter::PcapWriter(int link_type, bool nanosecond, uint32_t snap_len)
    : nanosecond_(nanosecond), snap_len_(snap_len) {
  PutLE32(buf_, nanosecond ? 0xa1b23c4d : 0xa1b2c3d4);
  PutLE16(buf_, 2);
  PutLE16(buf_, 4);
  PutLE32(buf_, 0);  // this zone
  PutLE32(buf_, 0);  // sigfigs
  PutLE32(buf_, snap_len);
  PutLE32(buf_, static_cast<uint32_t>(link_type));
}

void PcapWriter::Add(int64_t timestamp_ns, std::span<const uint8_t> frame, uint32_t orig_len) {
  const auto cap_len = static_cast<uint32_t>(std::min<size_t>(frame.size(), snap_len_));
  // A 150-byte frame with a snap length of 100 stores 100 bytes but still records a length of 150.
  const uint32_t len = std::max(orig_len, static_cast<uint32_t>(frame.size()));
  const int64_t sec = timestamp_ns / 1000000000;
  const int64_t frac = timestamp_ns % 1000000000;
  PutLE32(buf_, static_cast<uint32_t>(sec));
  // The magic number tells readers the unit: 1500000123 ns is 1 s plus 500000123 ns, or 500000
  // microseconds.
  PutLE32(buf_, static_cast<uint32_t>(nanosecond_ ? frac : frac / 1000));
  PutLE32(buf_, cap_len);
  PutLE32(buf_, len);
  buf_.insert(buf_.end(), frame.begin(), frame.begin() + cap_len);
  ++count_;
}

void PcapWriter::WriteFile(const std::string& path) const {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(buf_.data()), static_cast<std::streamsize>(buf_.size()));
  // Closing flushes what is still buffered, so a late write error shows in the check below.
  out.close();
  if (!out) {
    std::fprintf(stderr, "testsupport: cannot write %s\n", path.c_str());
    std::abort();
  }
}

std::string TempPath(const std::string& name) {
  // Made on the first call; the counter keeps repeated names apart, as in 0-a and 1-a.
  static TempDir dir;
  static std::atomic<int> seq{0};
  return (dir.path / (std::to_string(seq.fetch_add(1)) + "-" + name)).string();
}

}  // namespace tavrel::testsupport
