#include "rtp/header.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tavrel::rtp {
namespace {

// A datagram of size bytes whose first byte is b0, with recognisable header fields and each
// remaining byte holding its own index (mod 256), so a payload view shows where it starts.
std::vector<uint8_t> Datagram(size_t size, uint8_t b0) {
  std::vector<uint8_t> d(size);
  for (size_t i = 0; i < size; ++i) d[i] = static_cast<uint8_t>(i);
  if (size > 0) d[0] = b0;
  if (size >= 12) {
    const uint8_t fixed[] = {b0,   0x80 | 8, 0x12, 0x34, 0xDE, 0xAD,
                             0xBE, 0xEF,     0x01, 0x02, 0x03, 0x04};
    std::copy(std::begin(fixed), std::end(fixed), d.begin());
  }
  return d;
}

TEST(RTPHeaderTest, ParsesFixedFields) {
  const auto d = Datagram(172, 0x80);
  const auto h = Parse(d);
  ASSERT_TRUE(h.has_value()) << h.error().Text();
  EXPECT_EQ(h->version, 2);
  EXPECT_FALSE(h->padding);
  EXPECT_FALSE(h->extension);
  EXPECT_TRUE(h->marker);
  EXPECT_EQ(h->payload_type, 8);
  EXPECT_EQ(h->sequence_number, 0x1234);
  EXPECT_EQ(h->timestamp, 0xDEADBEEFu);
  EXPECT_EQ(h->ssrc, 0x01020304u);
  EXPECT_EQ(h->csrc_count, 0);
  EXPECT_EQ(h->payload_len, 160);
}

TEST(RTPHeaderTest, RejectsShortAndWrongVersion) {
  struct Case {
    size_t size;
    uint8_t b0;
    std::string want;
  } cases[] = {
      {0, 0x80, "rtp: payload too short (0 bytes)"},
      {11, 0x80, "rtp: payload too short (11 bytes)"},
      {12, 0x40, "rtp: unsupported version 1"},
      {12, 0xC0, "rtp: unsupported version 3"},
      {100, 0x00, "rtp: unsupported version 0"},
  };
  for (const auto& c : cases) {
    const auto h = Parse(Datagram(c.size, c.b0));
    ASSERT_FALSE(h.has_value()) << c.want;
    EXPECT_EQ(h.error().Text(), c.want);
  }
}

// Header and padding lengths shared by Parse and ExtractPayload. Bytes after the fixed header
// hold their own index, so extension length words and padding bytes are set explicitly.
TEST(RTPHeaderTest, PayloadBoundaries) {
  struct Case {
    const char* name;
    size_t size;
    uint8_t b0;
    int ext_len_at;  // offset of the extension length word to set, or -1
    uint16_t ext_len;
    int last_byte;  // value of the last byte, or -1 to leave it
    int64_t want_len;
    size_t want_start;
  } cases[] = {
      {"bare 12 bytes", 12, 0x80, -1, 0, -1, 0, 12},
      {"two CSRCs", 172, 0x82, -1, 0, -1, 152, 20},
      {"extension length 1", 172, 0x90, 14, 1, -1, 152, 20},
      {"extension does not fit", 14, 0x90, -1, 0, -1, 2, 12},
      {"two CSRCs and extension 1", 100, 0x92, 22, 1, -1, 72, 28},
      {"padding 4", 172, 0xA0, -1, 0, 4, 156, 12},
      {"padding larger than datagram", 40, 0xA0, -1, 0, 200, 0, 0},
      {"padding eats header", 20, 0xA0, -1, 0, 10, 0, 0},
      {"extension runs past end", 30, 0x90, 14, 0xFFFF, -1, 0, 0},
      {"fifteen CSRCs past end", 40, 0x8F, -1, 0, -1, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = Datagram(c.size, c.b0);
    if (c.ext_len_at >= 0) {
      d[c.ext_len_at] = static_cast<uint8_t>(c.ext_len >> 8);
      d[c.ext_len_at + 1] = static_cast<uint8_t>(c.ext_len);
    }
    if (c.last_byte >= 0) d.back() = static_cast<uint8_t>(c.last_byte);
    const auto h = Parse(d);
    ASSERT_TRUE(h.has_value()) << h.error().Text();
    EXPECT_EQ(h->payload_len, c.want_len);
    const auto p = ExtractPayload(d, *h);
    EXPECT_EQ(static_cast<int64_t>(p.size()), c.want_len);
    if (!p.empty()) {
      EXPECT_EQ(p.data(), d.data() + c.want_start);
    }
  }
}

TEST(RTPHeaderTest, PaddingFlagAndCountsReadFromFirstByte) {
  const auto d = Datagram(64, 0xB5);  // V=2 P=1 X=1 CC=5
  const auto h = Parse(d);
  ASSERT_TRUE(h.has_value());
  EXPECT_TRUE(h->padding);
  EXPECT_TRUE(h->extension);
  EXPECT_EQ(h->csrc_count, 5);
}

}  // namespace
}  // namespace tavrel::rtp
