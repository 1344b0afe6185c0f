// The request guard's two stateful parts: the rate limiter and basic authentication.
//
// RateLimiter is a token bucket: it starts full with `burst` tokens and gains one token per
// `interval`, never holding more than `burst`. BasicAuth checks a user and password against
// bcrypt hashes; an unknown user is checked against a fixed dummy hash so the answer takes as
// long as for a known one. Results are cached per (user, hash, password), keyed by a SHA-256
// digest so no password is kept in memory; the cache is bounded. bcrypt comparisons run one at
// a time, which bounds the CPU a flood of wrong passwords can take.
//
// Thread-safety: both classes are safe to use from any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"

namespace tavrel::http {

class RateLimiter {
 public:
  RateLimiter(int64_t burst, std::chrono::nanoseconds interval,
              const base::Clock& clock = base::SystemClock());
  // Takes a token if one is there.
  bool Allow();

 private:
  const double burst_;
  const std::chrono::nanoseconds interval_;
  const base::Clock& clock_;
  std::mutex mu_;
  // Guarded by mu_.
  double tokens_;
  base::TimePoint last_;
};

// The user and password of an "Authorization: Basic ..." header value, if it is one.
std::optional<std::pair<std::string, std::string>> ParseBasicAuth(std::string_view header);

// True when password matches the bcrypt hash (constant-time comparison of the result).
bool BcryptMatches(std::string_view hash, std::string_view password);

class BasicAuth {
 public:
  // True when user is configured in users and password matches its hash.
  bool Check(const std::map<std::string, std::string>& users, std::string_view user,
             std::string_view password);

 private:
  using Key = std::array<unsigned char, 32>;
  static constexpr size_t kMaxCache = 100;

  std::mutex bcrypt_mu_;
  std::mutex cache_mu_;
  // Guarded by cache_mu_.
  std::map<Key, bool> cache_;
};

}  // namespace tavrel::http
