// The request guard's two stateful parts: the rate limit and basic authentication, both kept per
// client address so that one noisy client cannot spend another's allowance.
//
// AddressBuckets holds one token bucket per client address: a bucket starts full with `burst`
// tokens and gains one token per `interval`, never holding more than `burst`. The table is
// bounded; when it is full the address used least recently is forgotten (it comes back with a
// full bucket). RateLimiter is such a table with one token per request.
//
// BasicAuth checks a user and password against bcrypt hashes; an unknown user is checked
// against a fixed dummy hash so that the answer takes as long as for a known one. Only
// successes are cached, per (user, hash, password) and keyed by a SHA-256 digest so that no
// password is kept in memory, in a bounded least-recently-used list that failures never touch.
// A client address gets a small budget of failed attempts that refills slowly; once it is
// spent, its attempts are refused before any bcrypt runs (a cached success still passes). At
// most a few bcrypt comparisons run at once, each on its caller's thread.
//
// Thread-safety: every class here is safe to use from any thread; each guards its state with
// one mutex of its own, never held while bcrypt runs.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"

namespace tavrel::http {

class AddressBuckets {
 public:
  AddressBuckets(int64_t burst, std::chrono::nanoseconds interval, size_t max_addresses,
                 const base::Clock& clock = base::SystemClock());
  // Takes a token from address's bucket if one is there.
  bool Take(std::string_view address);
  // Gives a token taken by Take back (never beyond the burst).
  void Give(std::string_view address);
  // Addresses held now.
  size_t Size() const;

 private:
  struct Bucket {
    double tokens;
    base::TimePoint last;
    std::list<std::string>::iterator lru;
  };
  // The bucket of address, refilled up to now; created full (evicting the least recently
  // used address when the table is full). Requires mu_.
  Bucket& Refilled(std::string_view address);

  const double burst_;
  const std::chrono::nanoseconds interval_;
  const size_t max_addresses_;
  const base::Clock& clock_;
  mutable std::mutex mu_;
  // Guarded by mu_. lru_ holds the addresses, most recently used first.
  std::map<std::string, Bucket, std::less<>> buckets_;
  std::list<std::string> lru_;
};

class RateLimiter {
 public:
  RateLimiter(int64_t burst, std::chrono::nanoseconds interval,
              const base::Clock& clock = base::SystemClock());
  // Takes a token of the client at address if one is there.
  bool Allow(std::string_view address) { return buckets_.Take(address); }

 private:
  static constexpr size_t kMaxAddresses = 10000;
  AddressBuckets buckets_;
};

// The user and password of an "Authorization: Basic ..." header value, if it is one.
std::optional<std::pair<std::string, std::string>> ParseBasicAuth(std::string_view header);

// True when password matches the bcrypt hash (constant-time comparison of the result).
bool BcryptMatches(std::string_view hash, std::string_view password);

class BasicAuth {
 public:
  explicit BasicAuth(const base::Clock& clock = base::SystemClock());
  // True when user is configured in users and password matches its hash. client is the
  // address the attempt comes from.
  bool Check(const std::map<std::string, std::string>& users, std::string_view user,
             std::string_view password, std::string_view client);

 private:
  using Key = std::array<unsigned char, 32>;
  static constexpr size_t kMaxCache = 100;
  // Failed attempts an address may make at once, and one more per interval after that.
  static constexpr int64_t kFailureBurst = 10;
  static constexpr std::chrono::seconds kFailureInterval{1};
  static constexpr size_t kMaxAddresses = 10000;
  static constexpr std::ptrdiff_t kMaxParallelBcrypt = 4;

  bool Cached(const Key& key);
  void Remember(const Key& key);

  std::counting_semaphore<kMaxParallelBcrypt> bcrypt_slots_;
  AddressBuckets failures_;
  std::mutex cache_mu_;
  // Guarded by cache_mu_: successes, most recently used first, and where each sits in it.
  std::list<Key> lru_;
  std::map<Key, std::list<Key>::iterator> cache_;
};

}  // namespace tavrel::http
