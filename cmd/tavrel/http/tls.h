// TLS for the HTTP listener, built from the web configuration file.
//
// TLSSettings is the checked, loaded form of a tls_server_config section (certificate chain and
// key, client-certificate policy and CAs, allowed SANs, versions, cipher suites, curves). It is
// immutable once built and shared between handshakes. InstallReloadingTLS makes an SSL_CTX read
// the configuration file again at every ClientHello and apply the settings to that connection
// alone, so a changed certificate or policy takes effect without a restart; a file that no
// longer loads fails that handshake.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "base/error.h"
#include "http/web_config.h"

namespace tavrel::http {

struct TLSSettings;

// nullptr when the section configures no TLS at all; an error when it is incomplete or its
// files and PEM data do not load.
base::Result<std::shared_ptr<const TLSSettings>> BuildTLS(const TLSServerConfig& c);

// Installs the per-handshake reload on ctx. config_path must stay the same for ctx's lifetime.
void InstallReloadingTLS(SSL_CTX& ctx, const std::string& config_path);

}  // namespace tavrel::http
