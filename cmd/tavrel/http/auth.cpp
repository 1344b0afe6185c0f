/*
 * Checks basic credentials and meters client addresses with token buckets. ParseBasicAuth turns a
 * header value into a user and a password; BasicAuth::Check digests them with the stored hash,
 * looks in the cache of successes, and on a miss takes a failure token, waits for a bcrypt slot
 * and compares. A success returns the token and enters the digest in the cache. The buckets and
 * the cache each pair a map with a recency list, and the two must change together under their
 * mutex.
 */
#include "http/auth.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>

namespace tavrel::http {
namespace {

// bcrypt (cost 10) of a random password nobody knows; compared against for unknown users.
constexpr std::string_view kDummyHash =
    "$2b$10$FuEwl3IoKy9dWdU2h.nnhOMfS/KA/7ZxGx8bERPMIQcpUKVsLRSiy";

// Gives -1 for anything outside the alphabet, '=' included, so padding has to be handled before
// this is called.
int B64value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with padding, strictly.
std::optional<std::string> DecodeBase64(std::string_view s) {
  if (s.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(s.size() / 4 * 3);
  for (size_t i = 0; i < s.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      const char c = s[i + j];
      // Padding counts only in the last two places of the final group; an '=' elsewhere falls
      // through and is refused.
      if (c == '=' && i + 4 == s.size() && j >= 2) {
        v[j] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;
      v[j] = B64value(c);
      if (v[j] < 0) return std::nullopt;
    }
    // Four 6-bit values make 24 bits: "YTpi" gives 24, 19, 41 and 34, so n is 0x613a62, the bytes
    // of "a:b". In "YTo=" the one pad drops the last byte and leaves "a:".
    const uint32_t n = (static_cast<uint32_t>(v[0]) << 18) | (static_cast<uint32_t>(v[1]) << 12) |
                       (static_cast<uint32_t>(v[2]) << 6) | static_cast<uint32_t>(v[3]);
    out += static_cast<char>((n >> 16) & 0xff);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return out;
}

}  // namespace

// A negative burst counts as 0, which makes every Take fail. The table holds at least one address,
// so lru_.back() exists whenever Refilled finds it full.
AddressBuckets::AddressBuckets(int64_t burst, std::chrono::nanoseconds interval,
                               size_t max_addresses, const base::Clock& clock)
    : burst_(static_cast<double>(std::max<int64_t>(burst, 0))),
      interval_(interval),
      max_addresses_(std::max<size_t>(max_addresses, 1)),
      clock_(clock) {}

AddressBuckets::Bucket& AddressBuckets::Refilled(std::string_view address) {
  const auto now = clock_.Now();
  auto it = buckets_.find(address);
  if (it == buckets_.end()) {
    if (buckets_.size() >= max_addresses_) {
      // The map entry goes first because its key is read from lru_.back(); popping the list first
      // would lose the name to erase.
      buckets_.erase(lru_.back());
      lru_.pop_back();
    }
    lru_.emplace_front(address);
    it = buckets_.emplace(lru_.front(), Bucket{burst_, now, lru_.begin()}).first;
    return it->second;
  }
  Bucket& b = it->second;
  // splice moves the node without invalidating iterators, so b.lru stays right.
  lru_.splice(lru_.begin(), lru_, b.lru);
  // Gains are fractional: with an interval of 2 s, 3 s add 1.5 tokens. An interval of zero or less
  // never refills, and a clock that steps back adds nothing and leaves last alone.
  if (now > b.last && interval_.count() > 0) {
    const double gained = std::chrono::duration<double>(now - b.last).count() /
                          std::chrono::duration<double>(interval_).count();
    b.tokens = std::min(burst_, b.tokens + gained);
  }
  if (now > b.last) b.last = now;
  return b;
}

bool AddressBuckets::Take(std::string_view address) {
  std::lock_guard lk(mu_);
  Bucket& b = Refilled(address);
  // A fraction such as 0.9 is refused but kept, and goes on growing towards a whole token.
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

void AddressBuckets::Give(std::string_view address) {
  std::lock_guard lk(mu_);
  Bucket& b = Refilled(address);
  b.tokens = std::min(burst_, b.tokens + 1);
}

size_t AddressBuckets::Size() const {
  std::lock_guard lk(mu_);
  return buckets_.size();
}

RateLimiter::RateLimiter(int64_t burst, std::chrono::nanoseconds interval, const base::Clock& clock)
    : buckets_(burst, interval, kMaxAddresses, clock) {}

std::optional<std::pair<std::string, std::string>> ParseBasicAuth(std::string_view h) {
  constexpr std::string_view kPrefix = "basic ";
  if (h.size() < kPrefix.size()) return std::nullopt;
  for (size_t i = 0; i < kPrefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(h[i])) != kPrefix[i]) return std::nullopt;
  }
  auto decoded = DecodeBase64(h.substr(kPrefix.size()));
  if (!decoded) return std::nullopt;
  // The first colon splits, so a password may contain colons: "a:b:c" is user "a" with password
  // "b:c".
  const auto colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return std::pair{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

bool BcryptMatches(std::string_view hash, std::string_view password) {
  // crypt_r takes C strings: a password with a NUL byte would be cut short and must not match.
  if (password.find('\0') != std::string_view::npos) return false;
  if (hash.find('\0') != std::string_view::npos) return false;
  // crypt_data is too large to put on the stack lightly; make_unique also zeroes it, which crypt_r
  // needs before first use.
  auto data = std::make_unique<crypt_data>();
  const std::string pw(password), setting(hash);
  const char* out = crypt_r(pw.c_str(), setting.c_str(), data.get());
  if (out == nullptr || out[0] == '*') return false;
  const size_t n = std::strlen(out);
  // The lengths are compared first so that CRYPTO_memcmp never reads past the end of hash.
  return n == hash.size() && CRYPTO_memcmp(out, hash.data(), n) == 0;
}

BasicAuth::BasicAuth(const base::Clock& clock)
    : bcrypt_slots_(kMaxParallelBcrypt),
      failures_(kFailureBurst, kFailureInterval, kMaxAddresses, clock) {}

bool BasicAuth::Cached(const Key& key) {
  std::lock_guard lk(cache_mu_);
  const auto it = cache_.find(key);
  if (it == cache_.end()) return false;
  lru_.splice(lru_.begin(), lru_, it->second);
  return true;
}

void BasicAuth::Remember(const Key& key) {
  std::lock_guard lk(cache_mu_);
  // Two threads may miss on the same credentials and both succeed; without this check the second
  // would leave a duplicate in lru_ that cache_ does not point to.
  if (cache_.contains(key)) return;
  if (cache_.size() >= kMaxCache) {
    cache_.erase(lru_.back());
    lru_.pop_back();
  }
  lru_.push_front(key);
  cache_.emplace(key, lru_.begin());
}

bool BasicAuth::Check(const std::map<std::string, std::string>& users, std::string_view user,
                      std::string_view password, std::string_view client) {
  const auto it = users.find(std::string(user));
  const bool known = it != users.end();
  const std::string_view hash = known ? std::string_view(it->second) : kDummyHash;

  // Length-prefixed fields, so that different splits never give the same digest input.
  Key key{};
  {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
    // With the hash in the digest, a changed hash for a user makes the earlier cached success
    // unreachable.
    for (std::string_view part : {user, hash, password}) {
      const uint64_t n = part.size();
      EVP_DigestUpdate(md, &n, sizeof n);
      EVP_DigestUpdate(md, part.data(), part.size());
    }
    unsigned int len = 0;
    EVP_DigestFinal_ex(md, key.data(), &len);
    EVP_MD_CTX_free(md);
  }
  if (known && Cached(key)) return true;
  // Every attempt that reaches bcrypt spends one of the client's failure tokens up front, so
  // that a burst of attempts in parallel cannot all get through before the first one fails; a
  // success gives it back.
  if (!failures_.Take(client)) return false;
  bcrypt_slots_.acquire();
  // The comparison must stay on the left of the &&: testing known first would skip bcrypt for
  // unknown users and answer them sooner.
  const bool ok = BcryptMatches(hash, password) && known;
  bcrypt_slots_.release();
  if (!ok) return false;
  failures_.Give(client);
  Remember(key);
  return true;
}

}  // namespace tavrel::http
