// Text forms the messages of the system share: quoted text, durations.
// Pure functions, safe on any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavrel::base {

// The text in double quotes: '"' and '\' escaped with a backslash; \a \b \f \n \r \t \v for
// those controls; other control bytes and invalid UTF-8 bytes as \xHH; non-printable code points
// as \uHHHH or \UHHHHHHHH; printable Unicode kept as it is.
std::string Quote(std::string_view s);

// Hours, minutes and seconds with the zero parts inside kept ("2h0m0s", "1m30s"); below one
// second the largest fitting unit ("500ms", "1.5µs"); zero is "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

// True when s is well-formed UTF-8.
bool ValidUTF8(std::string_view s);

// s with every byte sequence that is not valid UTF-8 replaced by U+FFFD (one per bad byte).
std::string ToValidUTF8(std::string_view s);

}  // namespace tavrel::base
