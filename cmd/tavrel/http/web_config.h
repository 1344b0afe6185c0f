// The web configuration file of the HTTP listener (Prometheus web configuration format, YAML).
//
// A document with no content (empty, blanks or comments only) is an error, so that a file caught
// in the middle of a rewrite never turns authentication or TLS off; "{}" sets nothing.
// Read strictly: an unknown or repeated key, a value of the wrong type, an unknown TLS version,
// cipher suite or curve, or an extra header outside the fixed set of security headers is an
// error. Relative file paths are resolved against the file's own directory. Parsing is pure;
// loading reads the file. Secrets (key, passwords, hashes) never appear in error texts.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tavrel::http {

struct TLSServerConfig {
  std::string cert;  // PEM, inline
  std::string key;   // PEM, inline
  std::string cert_file;
  std::string key_file;
  std::string client_auth_type;
  std::string client_ca;  // PEM, inline
  std::string client_ca_file;
  std::optional<std::vector<std::string>> client_allowed_sans;
  // OpenSSL names of the configured TLS 1.2 cipher suites (TLS 1.3 suites are accepted but,
  // as in other Prometheus exporters, not configurable).
  std::vector<std::string> cipher_suites;
  // OpenSSL group names ("P-256", "X25519", ...).
  std::vector<std::string> curve_preferences;
  int min_version = 0x0303;  // TLS 1.2
  int max_version = 0x0304;  // TLS 1.3
  bool prefer_server_cipher_suites = true;
};

struct WebConfig {
  TLSServerConfig tls;
  bool http2 = true;
  // Extra response headers, in file order.
  std::vector<std::pair<std::string, std::string>> headers;
  int64_t rate_limit_burst = 0;
  std::chrono::nanoseconds rate_limit_interval{0};
  // User name to bcrypt hash.
  std::map<std::string, std::string> users;
};

// Parses the file's text; dir resolves relative paths.
base::Result<WebConfig> ParseWebConfig(std::string_view yaml, const std::string& dir);

// Reads and parses the file at path.
base::Result<WebConfig> LoadWebConfig(const std::string& path);

// Checks that every basic-authentication hash is a well-formed bcrypt hash.
base::Status ValidateUsers(const WebConfig& c);

// True when the hash has the bcrypt form $2[abxy]$NN$<53 characters> with a cost of 4 to 31.
base::Status CheckBcryptHash(std::string_view hash);

}  // namespace tavrel::http
