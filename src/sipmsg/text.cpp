/*
 * Trims Unicode white space, compares and parses ASCII text and builds short strings, keeping no
 * state. TrimSpaceUnicode decodes forward from the front, then steps back from the end one code
 * point at a time, and each pass stops at a sequence that is malformed or not a space.
 * ParseSignedDecimal handles the sign and leaves digits and range to ParseDigits.
 */
#include "text.h"

#include <array>
#include <charconv>
#include <limits>

#include "base/format.h"

namespace tavrel::sipmsg::text {
namespace {

// Decodes one UTF-8 sequence at the start of s. Returns the code point and its length, or
// {-1, 1} for an invalid or truncated sequence.
std::pair<std::int32_t, std::size_t> DecodeRune(std::string_view s) {
  // s must not be empty, as its first byte is read unchecked.
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t len = 0;
  std::int32_t cp = 0;
  std::int32_t min = 0;
  if (b0 < 0x80) return {b0, 1};
  if ((b0 & 0xE0) == 0xC0) {
    // min is the smallest code point that needs this length, so overlong forms fail below: C0 80
    // decodes to 0, under 0x80.
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {-1, 1};
  }
  if (s.size() < len) return {-1, 1};
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {-1, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {-1, 1};
  return {cp, len};
}

bool IsUnicodeSpace(std::int32_t cp) {
  switch (cp) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Length of the white-space code point that ends s, or 0.
std::size_t TrailingSpaceLen(std::string_view s) {
  const auto last = static_cast<unsigned char>(s.back());
  if (last < 0x80) return IsUnicodeSpace(last) ? 1 : 0;
  // Walk back over continuation bytes to the lead byte of the last sequence.
  std::size_t start = s.size() - 1;
  // A sequence has at most four bytes, which bounds the walk back even in a long run of
  // continuation bytes.
  const std::size_t floor = s.size() >= 4 ? s.size() - 4 : 0;
  while (start > floor && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  auto [cp, len] = DecodeRune(s.substr(start));
  // The decoded sequence must reach the end of s: in C2 A0 A0 the last byte is a stray, so nothing
  // is trimmed.
  if (cp < 0 || start + len != s.size()) return 0;
  return IsUnicodeSpace(cp) ? len : 0;
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ToLowerASCII(a[i]) != ToLowerASCII(b[i])) return false;
  }
  return true;
}

std::string_view TrimSpaceUnicode(std::string_view s) {
  while (!s.empty()) {
    auto [cp, len] = DecodeRune(s);
    if (cp < 0 || !IsUnicodeSpace(cp)) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    const std::size_t len = TrailingSpaceLen(s);
    if (len == 0) break;
    s.remove_suffix(len);
  }
  return s;
}

std::optional<std::int64_t> ParseSignedDecimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // The negative side reaches one further: for -9223372036854775808 the magnitude is 2^63, and
  // unsigned 0 - 2^63 wraps to 2^63, which casts to the int64 minimum.
  auto magnitude = ParseDigits(s, negative ? kMax + 1 : kMax);
  if (!magnitude) return std::nullopt;
  if (negative) return static_cast<std::int64_t>(0 - *magnitude);
  return static_cast<std::int64_t>(*magnitude);
}

void AppendPort(std::string& out, std::uint16_t port) {
  // Room for ':' and five digits, enough for 65535, so to_chars cannot fail.
  std::array<char, 6> buf{':'};
  const auto end = std::to_chars(buf.data() + 1, buf.data() + buf.size(), port).ptr;
  out.append(buf.data(), end);
}

std::string QuoteShort(std::string_view s) {
  constexpr std::size_t kLimit = 40;
  if (s.size() <= kLimit) return base::Quote(s);
  return base::Quote(s.substr(0, kLimit)) + "...";
}

}  // namespace tavrel::sipmsg::text
