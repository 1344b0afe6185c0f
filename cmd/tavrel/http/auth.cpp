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
      if (c == '=' && i + 4 == s.size() && j >= 2) {
        v[j] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;
      v[j] = B64value(c);
      if (v[j] < 0) return std::nullopt;
    }
    const uint32_t n = (static_cast<uint32_t>(v[0]) << 18) | (static_cast<uint32_t>(v[1]) << 12) |
                       (static_cast<uint32_t>(v[2]) << 6) | static_cast<uint32_t>(v[3]);
    out += static_cast<char>((n >> 16) & 0xff);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return out;
}

}  // namespace

RateLimiter::RateLimiter(int64_t burst, std::chrono::nanoseconds interval, const base::Clock& clock)
    : burst_(static_cast<double>(std::max<int64_t>(burst, 0))),
      interval_(interval),
      clock_(clock),
      tokens_(burst_),
      last_(clock.Now()) {}

bool RateLimiter::Allow() {
  std::lock_guard lk(mu_);
  const auto now = clock_.Now();
  if (now > last_ && interval_.count() > 0) {
    const double gained = std::chrono::duration<double>(now - last_).count() /
                          std::chrono::duration<double>(interval_).count();
    tokens_ = std::min(burst_, tokens_ + gained);
  }
  if (now > last_) last_ = now;
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

std::optional<std::pair<std::string, std::string>> ParseBasicAuth(std::string_view h) {
  constexpr std::string_view kPrefix = "basic ";
  if (h.size() < kPrefix.size()) return std::nullopt;
  for (size_t i = 0; i < kPrefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(h[i])) != kPrefix[i]) return std::nullopt;
  }
  auto decoded = DecodeBase64(h.substr(kPrefix.size()));
  if (!decoded) return std::nullopt;
  const auto colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return std::pair{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

bool BcryptMatches(std::string_view hash, std::string_view password) {
  // crypt_r takes C strings: a password with a NUL byte would be cut short and must not match.
  if (password.find('\0') != std::string_view::npos) return false;
  if (hash.find('\0') != std::string_view::npos) return false;
  auto data = std::make_unique<crypt_data>();
  const std::string pw(password), setting(hash);
  const char* out = crypt_r(pw.c_str(), setting.c_str(), data.get());
  if (out == nullptr || out[0] == '*') return false;
  const size_t n = std::strlen(out);
  return n == hash.size() && CRYPTO_memcmp(out, hash.data(), n) == 0;
}

bool BasicAuth::Check(const std::map<std::string, std::string>& users, std::string_view user,
                      std::string_view password) {
  const auto it = users.find(std::string(user));
  const bool known = it != users.end();
  const std::string_view hash = known ? std::string_view(it->second) : kDummyHash;

  // Length-prefixed fields, so that different splits never give the same digest input.
  Key key{};
  {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
    for (std::string_view part : {user, hash, password}) {
      const uint64_t n = part.size();
      EVP_DigestUpdate(md, &n, sizeof n);
      EVP_DigestUpdate(md, part.data(), part.size());
    }
    unsigned int len = 0;
    EVP_DigestFinal_ex(md, key.data(), &len);
    EVP_MD_CTX_free(md);
  }
  {
    std::lock_guard lk(cache_mu_);
    if (auto c = cache_.find(key); c != cache_.end()) return c->second && known;
  }
  bool ok = false;
  {
    std::lock_guard lk(bcrypt_mu_);
    ok = BcryptMatches(hash, password);
  }
  ok = ok && known;
  std::lock_guard lk(cache_mu_);
  if (cache_.size() >= kMaxCache) cache_.erase(cache_.begin());
  cache_[key] = ok;
  return ok;
}

}  // namespace tavrel::http
