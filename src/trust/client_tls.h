#pragma once
// Inside the TLS module: the CIP client's CA file, client certificate and key read from their
// files, checked whole, and built into one ssl::context per load.
#include <string_view>

#include "config/service_config.h"
#include "support/error.h"
#include "trust/tls.h"

namespace trust {

// TlsModule::loadClientTls.
support::Result<ClientTls> LoadClientTls(const config::CipTlsConfig& config,
                                         std::string_view urlHost, std::string_view where);

}  // namespace trust
