// Test support: inflates a gzip body that a handler or server sent (at most 4 MiB of output),
// reporting damage as a test failure. Header-only; the test links zlib. A plain function; safe
// on any thread.
#pragma once

#include <zlib.h>

#include <string>

#include <gtest/gtest.h>

namespace tavrel::testsupport {

inline std::string Gunzip(const std::string& z) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  std::string out(1 << 22, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(z.data()));
  zs.avail_in = static_cast<uInt>(z.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

}  // namespace tavrel::testsupport
