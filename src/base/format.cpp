/*
 * Turns text and durations into printable form, and checks or repairs UTF-8. Quote, ValidUTF8 and
 * ToValidUTF8 share one decoder and step through the input by the length it reports, which is 1
 * for a bad byte, so each of them moves past broken input. FormatDuration works separately, on
 * integers only, and writes the same units that ParseGoDuration reads. No state is kept between
 * calls.
 */
#include "base/format.h"

#include <cstdio>

namespace tavrel::base {
namespace {

// Decodes one UTF-8 sequence at s[i]. Returns the code point and sets len; returns -1 with
// len = 1 for an invalid or truncated sequence (overlong forms and surrogates included).
int32_t DecodeRune(std::string_view s, size_t i, size_t& len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  len = 1;
  if (b0 < 0x80) return b0;
  int need;
  int32_t cp;
  // The smallest code point that needs this many bytes; a lower result is an overlong form.
  int32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    need = 1, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    need = 2, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    need = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    // A stray continuation byte, or a lead byte that no valid sequence starts with.
    return -1;
  }
  // The last byte needed is at i + need, which must lie inside s.
  if (i + static_cast<size_t>(need) >= s.size()) return -1;
  for (int k = 1; k <= need; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return -1;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 through 0x82 to 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  // Set only on success, so a failed decode advances its caller by a single byte.
  len = static_cast<size_t>(need) + 1;
  return cp;
}

// A fixed set of ranges rather than full Unicode tables: whatever is not excluded here counts as
// printable up to 0xEFFFF.
bool Printable(int32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r <= 0xA0 || r == 0xAD) return false;
  if ((r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) ||
      (r >= 0x205F && r <= 0x206F) || r == 0x3000 || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB))
    return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  // Matches the last two code points of every plane, which are noncharacters.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  return r < 0xF0000;
}

void AppendHex(std::string& out, const char* prefix, uint32_t v, int digits) {
  // The longest use, a two-character prefix with eight digits, takes 11 bytes with the terminator.
  char buf[16];
  std::snprintf(buf, sizeof buf, "%s%0*x", prefix, digits, v);
  out += buf;
}

// Appends v (0 <= v < 10^prec scaled) as a decimal fraction with trailing zeros dropped.
void AppendFrac(std::string& out, uint64_t v, int prec) {
  char digits[24];
  int n = 0;
  bool any = false;
  for (int i = 0; i < prec; ++i) {
    const int d = static_cast<int>(v % 10);
    v /= 10;
    // Digits come lowest first, so zeros are skipped until the first other digit. With prec 3, 500
    // gives ".5" and 50 gives ".05".
    if (d != 0) any = true;
    if (any) digits[n++] = static_cast<char>('0' + d);
  }
  if (n == 0) return;
  out += '.';
  while (n > 0) out += digits[--n];
}

}  // namespace

// Printable characters, non-ASCII ones included, are copied as they are; the rest become escapes.
std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    size_t len;
    const int32_t r = DecodeRune(s, i, len);
    if (r < 0) {
      // An invalid byte is shown by its raw value, and decoding resumes at the next byte.
      AppendHex(out, "\\x", static_cast<unsigned char>(s[i]), 2);
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (Printable(r)) {
      out.append(s.substr(i, len));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          // The escape's width follows the code point: two digits for ASCII controls, four below
          // 0x10000, eight above.
          if (r < 0x20 || r == 0x7F) {
            AppendHex(out, "\\x", static_cast<uint32_t>(r), 2);
          } else if (r < 0x10000) {
            AppendHex(out, "\\u", static_cast<uint32_t>(r), 4);
          } else {
            AppendHex(out, "\\U", static_cast<uint32_t>(r), 8);
          }
      }
    }
    i += len;
  }
  out += '"';
  return out;
}

// Below one second a single unit with a fraction is used, as in "1.5ms"; from there on hours,
// minutes and seconds.
std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string out;
  // Work on the magnitude as unsigned so the most negative value has no overflow.
  uint64_t u = ns < 0 ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  if (ns < 0) out += '-';
  if (u < 1000000000ULL) {
    const char* unit;
    int prec;
    if (u < 1000ULL) {
      out += std::to_string(u);
      out += "ns";
      return out;
    }
    if (u < 1000000ULL) {
      unit = "µs", prec = 3;
    } else {
      unit = "ms", prec = 6;
    }
    // Must be ten to the power prec, so that the remainder has at most prec digits.
    uint64_t scale = prec == 3 ? 1000ULL : 1000000ULL;
    out += std::to_string(u / scale);
    AppendFrac(out, u % scale, prec);
    out += unit;
    return out;
  }
  const uint64_t secs_total = u / 1000000000ULL;
  const uint64_t frac = u % 1000000000ULL;
  const uint64_t h = secs_total / 3600;
  const uint64_t m = (secs_total / 60) % 60;
  const uint64_t s = secs_total % 60;
  if (h > 0) out += std::to_string(h) + "h";
  // Minutes appear even when zero once there are hours: 3600 seconds give "1h0m0s" and 90 give
  // "1m30s".
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  out += std::to_string(s);
  AppendFrac(out, frac, 9);
  out += 's';
  return out;
}

// Stops at the first bad sequence; empty text is valid.
bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    if (DecodeRune(s, i, len) < 0) return false;
    i += len;
  }
  return true;
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len;
    if (DecodeRune(s, i, len) < 0) {
      // Every bad byte gets its own three-byte replacement, so the result can be longer than the
      // input.
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

}  // namespace tavrel::base
