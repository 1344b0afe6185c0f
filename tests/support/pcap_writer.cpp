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

void putLE32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void putLE16(std::vector<uint8_t>& b, uint16_t v) {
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
    std::filesystem::remove_all(path, ec);
  }
};

}  // namespace

PcapWriter::PcapWriter(int linkType, bool nanosecond, uint32_t snapLen)
    : nanosecond_(nanosecond), snapLen_(snapLen) {
  putLE32(buf_, nanosecond ? 0xa1b23c4d : 0xa1b2c3d4);
  putLE16(buf_, 2);
  putLE16(buf_, 4);
  putLE32(buf_, 0);  // this zone
  putLE32(buf_, 0);  // sigfigs
  putLE32(buf_, snapLen);
  putLE32(buf_, static_cast<uint32_t>(linkType));
}

void PcapWriter::add(int64_t timestampNs, std::span<const uint8_t> frame, uint32_t origLen) {
  const auto capLen = static_cast<uint32_t>(std::min<size_t>(frame.size(), snapLen_));
  const uint32_t len = std::max(origLen, static_cast<uint32_t>(frame.size()));
  const int64_t sec = timestampNs / 1000000000;
  const int64_t frac = timestampNs % 1000000000;
  putLE32(buf_, static_cast<uint32_t>(sec));
  putLE32(buf_, static_cast<uint32_t>(nanosecond_ ? frac : frac / 1000));
  putLE32(buf_, capLen);
  putLE32(buf_, len);
  buf_.insert(buf_.end(), frame.begin(), frame.begin() + capLen);
  ++count_;
}

void PcapWriter::writeFile(const std::string& path) const {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(buf_.data()), static_cast<std::streamsize>(buf_.size()));
  out.close();
  if (!out) {
    std::fprintf(stderr, "testsupport: cannot write %s\n", path.c_str());
    std::abort();
  }
}

std::string tempPath(const std::string& name) {
  static TempDir dir;
  static std::atomic<int> seq{0};
  return (dir.path / (std::to_string(seq.fetch_add(1)) + "-" + name)).string();
}

}  // namespace tavrel::testsupport
