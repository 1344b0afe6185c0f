/*
 * Turns the YAML text of the web configuration into a WebConfig. Parse walks the node tree through
 * EachKey and EachEntry, whose callbacks convert each value with small typed readers and store it
 * over the struct's defaults. A bad value throws at once, and ParseWebConfig turns the exception
 * into an error result, so a half-filled configuration never reaches the caller. LoadWebConfig
 * adds a size-limited read and passes the file's directory along for relative paths. Password
 * hashes are only stored while parsing; a caller that wants them checked must run ValidateUsers
 * itself.
 */
#include "http/web_config.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "base/error.h"
#include "base/flags.h"
#include "base/format.h"

namespace tavrel::http {
namespace {

// Raised inside the parser only; turned into an Error at its boundary.
struct ParseError {
  // Complete message, returned unchanged by ParseWebConfig. Fail puts the line number in; the
  // places that throw ParseError directly give none.
  std::string text;
};

// yaml-cpp counts lines from zero, hence the + 1. Because it never returns, callers can go on
// after a failed check as if the node had the right type.
[[noreturn]] void Fail(const YAML::Node& n, const std::string& what) {
  const auto m = n.Mark();
  throw ParseError{"yaml: line " + std::to_string(m.line + 1) + ": " + what};
}

// Calls f(key, value) for each entry of a mapping, refusing unknown and repeated keys.
template <typename F>
void EachKey(const YAML::Node& n, std::string_view type,
             std::initializer_list<std::string_view> keys, F&& f) {
  // A section written with no value, such as "tls_server_config:" alone, counts as absent and
  // leaves the defaults in place.
  if (n.IsNull()) return;
  if (!n.IsMap()) Fail(n, "cannot unmarshal into " + std::string(type) + ": not a mapping");
  // Walking the pairs, rather than looking keys up by name, is what brings unknown and repeated
  // keys to light. The callback runs before later keys are checked, so whatever it stored must be
  // discarded if a later one throws.
  std::set<std::string> seen;
  for (const auto& kv : n) {
    const auto key = kv.first.as<std::string>();
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
      Fail(kv.first, "field " + key + " not found in type " + std::string(type));
    }
    if (!seen.insert(key).second) Fail(kv.first, "key " + base::Quote(key) + " already set");
    f(key, kv.second);
  }
}

// Calls f(key, value) for each entry of a mapping with free keys, refusing repeated keys.
template <typename F>
void EachEntry(const YAML::Node& n, F&& f) {
  if (n.IsNull()) return;
  if (!n.IsMap()) Fail(n, "expected a mapping");
  std::set<std::string> seen;
  for (const auto& kv : n) {
    const auto key = kv.first.as<std::string>();
    if (!seen.insert(key).second) Fail(kv.first, "key " + base::Quote(key) + " already set");
    f(key, kv.second);
  }
}

// A null value reads as the empty string, so "cert_file:" with nothing after it equals leaving the
// key out. Other scalars come back as their text: an unquoted 123 gives "123".
std::string Str(const YAML::Node& n) {
  if (n.IsNull()) return "";
  if (!n.IsScalar()) Fail(n, "expected a string");
  return n.Scalar();
}

// Unlike Str, null is refused here, since a null node is not a scalar. yaml-cpp's conversion also
// takes words such as "yes" and "off".
bool Boolean(const YAML::Node& n) {
  bool v = false;
  if (!n.IsScalar() || !YAML::convert<bool>::decode(n, v)) Fail(n, "expected a boolean");
  return v;
}

std::vector<std::string> Strings(const YAML::Node& n) {
  std::vector<std::string> out;
  if (n.IsNull()) return out;
  if (!n.IsSequence()) Fail(n, "expected a list");
  for (const auto& e : n) out.push_back(Str(e));
  return out;
}

// Returns the protocol version number in the form OpenSSL uses. A key present without a value
// reaches the throw as an empty name; only leaving the key out keeps the default.
int TLSVersion(const YAML::Node& n) {
  const auto s = Str(n);
  if (s == "TLS13") return 0x0304;
  if (s == "TLS12") return 0x0303;
  if (s == "TLS11") return 0x0302;
  if (s == "TLS10") return 0x0301;
  throw ParseError{"unknown TLS version: " + s};
}

// Cipher suite names as Prometheus configurations write them, to OpenSSL's names. An empty
// OpenSSL name marks a TLS 1.3 suite, which is accepted but not configurable.
const std::map<std::string_view, std::string_view>& CipherNames() {
  // Built once on first use and never changed, so references into it stay valid. The views point
  // at string literals, which live as long as the program.
  static const std::map<std::string_view, std::string_view> m = {
      {"TLS_RSA_WITH_AES_128_CBC_SHA", "AES128-SHA"},
      {"TLS_RSA_WITH_AES_256_CBC_SHA", "AES256-SHA"},
      {"TLS_RSA_WITH_AES_128_CBC_SHA256", "AES128-SHA256"},
      {"TLS_RSA_WITH_AES_128_GCM_SHA256", "AES128-GCM-SHA256"},
      {"TLS_RSA_WITH_AES_256_GCM_SHA384", "AES256-GCM-SHA384"},
      {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", "ECDHE-ECDSA-AES128-SHA"},
      {"TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", "ECDHE-ECDSA-AES256-SHA"},
      {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", "ECDHE-RSA-AES128-SHA"},
      {"TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", "ECDHE-RSA-AES256-SHA"},
      {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256", "ECDHE-ECDSA-AES128-SHA256"},
      {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256", "ECDHE-RSA-AES128-SHA256"},
      {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", "ECDHE-RSA-AES128-GCM-SHA256"},
      {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", "ECDHE-ECDSA-AES128-GCM-SHA256"},
      {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", "ECDHE-RSA-AES256-GCM-SHA384"},
      {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", "ECDHE-ECDSA-AES256-GCM-SHA384"},
      {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-RSA-CHACHA20-POLY1305"},
      {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-ECDSA-CHACHA20-POLY1305"},
      {"TLS_AES_128_GCM_SHA256", ""},
      {"TLS_AES_256_GCM_SHA384", ""},
      {"TLS_CHACHA20_POLY1305_SHA256", ""},
  };
  return m;
}

const std::map<std::string_view, std::string_view>& CurveNames() {
  static const std::map<std::string_view, std::string_view> m = {
      {"CurveP256", "P-256"},
      {"CurveP384", "P-384"},
      {"CurveP521", "P-521"},
      {"X25519", "X25519"},
  };
  return m;
}

// Extra headers that may be set, with their allowed values (empty: any value).
const std::map<std::string_view, std::vector<std::string_view>>& AllowedHeaders() {
  static const std::map<std::string_view, std::vector<std::string_view>> m = {
      {"Strict-Transport-Security", {}},
      {"X-Content-Type-Options", {"nosniff"}},
      {"X-Frame-Options", {"deny", "sameorigin"}},
      {"X-XSS-Protection", {}},
      {"Content-Security-Policy", {}},
  };
  return m;
}

// Both the name and a listed value are compared exactly, including case: "X-Frame-Options" with
// "deny" passes, "DENY" does not.
void CheckHeader(const std::string& k, const std::string& v) {
  const auto it = AllowedHeaders().find(k);
  if (it == AllowedHeaders().end()) {
    throw ParseError{"HTTP header " + base::Quote(k) + " can not be configured"};
  }
  const auto& values = it->second;
  // A free value may not hold CR, LF or NUL, because a line break would let it start another
  // header line. The explicit length 3 is needed: without it the view would end at the NUL and
  // leave that character out of the search.
  const bool ok = values.empty()
                      ? v.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos
                      : std::find(values.begin(), values.end(), v) != values.end();
  if (ok) return;
  std::string expected = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) expected += " ";
    expected += base::Quote(values[i]);
  }
  expected += "]";
  throw ParseError{"invalid value for " + k + ". Expected one of: " + expected +
                   ", but got: " + base::Quote(v)};
}

// An empty path must stay empty, as it means "not set"; joined, it would become the directory
// itself. Normalizing works on the text alone: "/etc/tavrel" with "../tls/c.pem" gives
// "/etc/tls/c.pem".
std::string JoinDir(const std::string& dir, const std::string& p) {
  if (p.empty() || std::filesystem::path(p).is_absolute()) return p;
  return (std::filesystem::path(dir) / p).lexically_normal().string();
}

TLSServerConfig ParseTLS(const YAML::Node& n) {
  TLSServerConfig t;
  // The key list and the tests below must be kept in step: a key listed without a test would be
  // accepted and silently ignored.
  EachKey(n, "web.TLSConfig",
          {"cert", "key", "cert_file", "key_file", "client_auth_type", "client_ca",
           "client_ca_file", "client_allowed_sans", "cipher_suites", "curve_preferences",
           "min_version", "max_version", "prefer_server_cipher_suites"},
          [&](const std::string& k, const YAML::Node& v) {
            if (k == "cert") t.cert = Str(v);
            if (k == "key") t.key = Str(v);
            if (k == "cert_file") t.cert_file = Str(v);
            if (k == "key_file") t.key_file = Str(v);
            if (k == "client_auth_type") t.client_auth_type = Str(v);
            if (k == "client_ca") t.client_ca = Str(v);
            if (k == "client_ca_file") t.client_ca_file = Str(v);
            // Null leaves the optional unset, while an explicit "[]" sets it to an empty list, so
            // later code can tell the two apart.
            if (k == "client_allowed_sans" && !v.IsNull()) t.client_allowed_sans = Strings(v);
            if (k == "cipher_suites") {
              for (const auto& s : Strings(v)) {
                const auto it = CipherNames().find(s);
                if (it == CipherNames().end()) throw ParseError{"unknown cipher: " + s};
                // A TLS 1.3 suite adds nothing, so a list naming only such suites ends up empty,
                // just as if the key were absent.
                if (!it->second.empty()) t.cipher_suites.emplace_back(it->second);
              }
            }
            if (k == "curve_preferences") {
              for (const auto& s : Strings(v)) {
                const auto it = CurveNames().find(s);
                if (it == CurveNames().end()) throw ParseError{"unknown curve: " + s};
                t.curve_preferences.emplace_back(it->second);
              }
            }
            if (k == "min_version") t.min_version = TLSVersion(v);
            if (k == "max_version") t.max_version = TLSVersion(v);
            if (k == "prefer_server_cipher_suites") t.prefer_server_cipher_suites = Boolean(v);
          });
  return t;
}

WebConfig Parse(const YAML::Node& root, const std::string& dir) {
  WebConfig c;
  EachKey(root, "web.Config",
          {"tls_server_config", "http_server_config", "rate_limit", "basic_auth_users"},
          [&](const std::string& k, const YAML::Node& v) {
            if (k == "tls_server_config") c.tls = ParseTLS(v);
            if (k == "http_server_config") {
              EachKey(v, "web.HTTPConfig", {"http2", "headers"},
                      [&](const std::string& hk, const YAML::Node& hv) {
                        if (hk == "http2") c.http2 = Boolean(hv);
                        if (hk == "headers") {
                          EachEntry(hv, [&](const std::string& name, const YAML::Node& value) {
                            c.headers.emplace_back(name, Str(value));
                          });
                        }
                      });
            }
            if (k == "rate_limit") {
              EachKey(v, "web.RateLimitConfig", {"burst", "interval"},
                      [&](const std::string& rk, const YAML::Node& rv) {
                        if (rk == "burst") {
                          int64_t b = 0;
                          // Null is not a scalar and fails here, and so does text that is not
                          // wholly an integer, such as "1.5".
                          if (!rv.IsScalar() || !YAML::convert<int64_t>::decode(rv, b)) {
                            Fail(rv, "expected an integer");
                          }
                          c.rate_limit_burst = b;
                        }
                        if (rk == "interval") {
                          auto d = base::ParseGoDuration(Str(rv));
                          if (!d) throw ParseError{d.error().Text()};
                          c.rate_limit_interval = *d;
                        }
                      });
            }
            if (k == "basic_auth_users") {
              EachEntry(v, [&](const std::string& name, const YAML::Node& hash) {
                // EachEntry has already refused a repeated name, so emplace never drops a second
                // hash.
                c.users.emplace(name, Str(hash));
              });
            }
          });
  // Done after the walk, for the file paths only; inline PEM fields are left as written.
  c.tls.cert_file = JoinDir(dir, c.tls.cert_file);
  c.tls.key_file = JoinDir(dir, c.tls.key_file);
  c.tls.client_ca_file = JoinDir(dir, c.tls.client_ca_file);
  return c;
}

constexpr std::string_view kEmptyConfig =
    "web configuration is empty (write {} for one that sets nothing)";

}  // namespace

base::Result<WebConfig> ParseWebConfig(std::string_view yaml, const std::string& dir) {
  // ParseError does not derive from std::exception, so without its own handler it would escape.
  // YAML::Exception does, and must be caught before the general case to keep its line number.
  try {
    const YAML::Node root = YAML::Load(std::string(yaml));
    // A file caught half-written (emptied before it is filled again) must not read as "no
    // authentication, no TLS": a configuration that turns everything off says so, as "{}".
    if (!root.IsDefined() || root.IsNull()) return base::Fail(std::string(kEmptyConfig));
    WebConfig c = Parse(root, dir);
    // Runs after the whole tree is read, so a structural error anywhere is reported ahead of a bad
    // header.
    for (const auto& [k, v] : c.headers) CheckHeader(k, v);
    return c;
  } catch (const ParseError& e) {
    return base::Fail(e.text);
  } catch (const YAML::Exception& e) {
    return base::Fail("yaml: " + e.msg + " (line " + std::to_string(e.mark.line + 1) + ")");
  } catch (const std::exception& e) {
    return base::Fail(std::string("yaml: ") + e.what());
  }
}

base::Result<WebConfig> LoadWebConfig(const std::string& path) {
  constexpr std::streamsize kMaxSize = 1 << 20;
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail("open " + path + ": " + base::ErrnoText(errno));
  // One byte beyond the limit is requested to tell a file of exactly 1 MiB, which is accepted,
  // from a larger one.
  std::string text(static_cast<size_t>(kMaxSize) + 1, '\0');
  in.read(text.data(), kMaxSize + 1);
  // A file shorter than the buffer sets the end-of-file and fail bits, which is the normal case;
  // only the bad bit means a read error.
  if (in.bad()) return base::Fail("read " + path + ": " + base::ErrnoText(errno));
  if (in.gcount() > kMaxSize) return base::Fail("read " + path + ": file too large");
  // Cuts off the zero fill behind the bytes read, which would otherwise be parsed as YAML.
  text.resize(static_cast<size_t>(in.gcount()));
  // A bare file name has an empty parent, so relative paths then stay relative to the working
  // directory.
  return ParseWebConfig(text, std::filesystem::path(path).parent_path().string());
}

base::Status CheckBcryptHash(std::string_view h) {
  // 59 is the shortest form, without a version letter: "$2$", two cost digits, "$" and 53
  // characters. Checking it first keeps the fixed indexes below in bounds.
  if (h.size() < 59) return base::Fail("hashedSecret too short to be a bcrypted password");
  if (h[0] != '$' || h[1] != '2') return base::Fail("not a bcrypt hash");
  size_t i = 2;
  if (h[i] == 'a' || h[i] == 'b' || h[i] == 'x' || h[i] == 'y') ++i;
  // With a letter, as in "$2b$10$...", i is 3 and the length must be 3 + 1 + 2 + 1 + 53 = 60;
  // without one, i is 2 and it must be 59.
  if (h[i] != '$' || h.size() != i + 1 + 2 + 1 + 53) return base::Fail("not a bcrypt hash");
  const char c1 = h[i + 1], c2 = h[i + 2];
  if (c1 < '0' || c1 > '9' || c2 < '0' || c2 > '9' || h[i + 3] != '$') {
    return base::Fail("not a bcrypt hash");
  }
  const int cost = (c1 - '0') * 10 + (c2 - '0');
  if (cost < 4 || cost > 31) {
    return base::Fail("cost " + std::to_string(cost) + " is outside allowed range (4,31)");
  }
  // The remaining 53 characters are salt and digest in bcrypt's own base64 alphabet, which has "."
  // and "/" but no "+" or "=".
  for (char c : h.substr(i + 4)) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '/';
    if (!ok) return base::Fail("not a bcrypt hash");
  }
  return {};
}

// Stops at the first bad hash in user name order, the map's order, and names the user but not the
// hash.
base::Status ValidateUsers(const WebConfig& c) {
  for (const auto& [user, hash] : c.users) {
    if (auto st = CheckBcryptHash(hash); !st) {
      return base::Fail(st.error().Wrap("basic_auth_users: hash of user " + base::Quote(user)));
    }
  }
  return {};
}

}  // namespace tavrel::http
