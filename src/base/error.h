// Error: the one error value of the system, carrying its message text.
//
// Wrapping adds "context: " in front of the cause's text, so a chain of wraps reads
// "parse SIP: bad start line". Values are cheap to move and safe to copy between threads.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

namespace tavrel::base {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}

  const std::string& text() const { return text_; }

  // Returns "context: <this text>".
  Error wrap(std::string_view context) const {
    std::string t;
    t.reserve(context.size() + 2 + text_.size());
    t.append(context).append(": ").append(text_);
    return Error(std::move(t));
  }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string text_;
};

template <typename T>
using Result = tl::expected<T, Error>;

// An operation that returns nothing but may fail.
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> fail(std::string text) { return tl::unexpected(Error(std::move(text))); }
inline tl::unexpected<Error> fail(Error e) { return tl::unexpected(std::move(e)); }

}  // namespace tavrel::base
