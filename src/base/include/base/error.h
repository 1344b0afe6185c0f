// Error: the one error value of the system, carrying its message text.
//
// Wrapping adds "context: " in front of the cause's text, so a chain of wraps reads
// "parse SIP: bad start line". Values are cheap to move and safe to copy between threads.
// An error built with fixed() refers to a text that lives as long as the program, so a hot path
// can refuse input without allocating; it compares and reads like any other error.
#pragma once

#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

namespace tavrel::base {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}

  // text must outlive every copy of the error: a static or a function-local static.
  static Error Fixed(const std::string& text) {
    Error e;
    e.fixed_ = &text;
    return e;
  }
  static Error fixed(const std::string&&) = delete;

  const std::string& Text() const { return fixed_ != nullptr ? *fixed_ : text_; }

  // Returns "context: <this text>".
  Error Wrap(std::string_view context) const {
    const std::string& cause = Text();
    std::string t;
    t.reserve(context.size() + 2 + cause.size());
    t.append(context).append(": ").append(cause);
    return Error(std::move(t));
  }

  friend bool operator==(const Error& a, const Error& b) { return a.Text() == b.Text(); }

 private:
  std::string text_;
  const std::string* fixed_ = nullptr;
};

template <typename T>
using Result = tl::expected<T, Error>;

// An operation that returns nothing but may fail.
using Status = tl::expected<void, Error>;

// The system's text for an errno value ("No such file or directory"). Unlike strerror it is safe
// on any thread.
inline std::string ErrnoText(int err) {
  char buf[256];
  return strerror_r(err, buf, sizeof buf);  // the GNU form: returns the text, in buf or static
}

inline tl::unexpected<Error> Fail(std::string text) {
  return tl::unexpected(Error(std::move(text)));
}
inline tl::unexpected<Error> Fail(Error e) {
  return tl::unexpected(std::move(e));
}

}  // namespace tavrel::base
