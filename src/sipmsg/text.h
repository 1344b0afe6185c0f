// Byte-level text helpers shared by the SIP parser's files. Pure functions over views; only
// QuoteShort() and AppendPort() build strings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrel::sipmsg::text {

constexpr bool IsSpaceTab(char c) {
  return c == ' ' || c == '\t';
}

// The bytes RFC 3261 allows in a token (method names, header parameter names).
constexpr bool IsTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '.':
    case '!':
    case '%':
    case '*':
    case '_':
    case '+':
    case '`':
    case '\'':
    case '~':
      return true;
    default:
      return false;
  }
}

constexpr bool IsAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
constexpr bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

constexpr char ToLowerASCII(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}
constexpr char ToUpperASCII(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
}

// Case-insensitive (ASCII) equality.
bool EqualFold(std::string_view a, std::string_view b);

// Case-insensitive equality with a literal written in lower case, made of letters and
// '-' (header names); a never holds CR.
constexpr bool EqualsLowerName(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (static_cast<char>(a[i] | 0x20) != lower[i]) return false;
  }
  return true;
}

// Removes leading and trailing space and tab.
inline std::string_view TrimSpaceTab(std::string_view s) {
  while (!s.empty() && IsSpaceTab(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpaceTab(s.back())) s.remove_suffix(1);
  return s;
}

// TrimSpace() for text that begins or ends with a non-ASCII byte.
std::string_view TrimSpaceUnicode(std::string_view s);

// Removes leading and trailing white space as Unicode defines it: the ASCII controls \t \n \v
// \f \r, space, and the UTF-8 encoded space characters (U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000). Invalid UTF-8 is never white space.
inline std::string_view TrimSpace(std::string_view s) {
  const auto ascii_space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && ascii_space(s.back())) s.remove_suffix(1);
  if (!s.empty() && (static_cast<unsigned char>(s.front()) >= 0x80 ||
                     static_cast<unsigned char>(s.back()) >= 0x80)) {
    return TrimSpaceUnicode(s);
  }
  return s;
}

// A non-empty run of ASCII digits whose value is at most max; nullopt otherwise. Inline: the
// parser calls it for every number of a message.
inline std::optional<std::uint64_t> ParseDigits(std::string_view s, std::uint64_t max) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : s) {
    if (!IsDigit(c)) return std::nullopt;
    if (__builtin_mul_overflow(v, 10, &v) ||
        __builtin_add_overflow(v, static_cast<std::uint64_t>(c - '0'), &v)) {
      return std::nullopt;
    }
  }
  if (v > max) return std::nullopt;
  return v;
}

// An optional '+' or '-' followed by ASCII digits, within the range of int64; nullopt otherwise.
std::optional<std::int64_t> ParseSignedDecimal(std::string_view s);

// Appends ':' and the decimal port.
void AppendPort(std::string& out, std::uint16_t port);

// At most 40 bytes of s in double quotes with escapes, for error texts.
std::string QuoteShort(std::string_view s);

}  // namespace tavrel::sipmsg::text
