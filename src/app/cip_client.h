#pragma once
// How the service reaches the CIP communicator: its TLS and its token, read from their files at
// start.
#include <memory>
#include <string>

#include "config/service_config.h"
#include "support/current.h"
#include "support/error.h"
#include "trust/tls.h"

namespace app {

struct CipClient {
  // For an https URL: the TLS in use, which a reload may replace; null for http.
  std::shared_ptr<support::Current<trust::ClientTls>> tls;
  std::string token;  // the first token of token_file; empty without one
};

// Reads and checks the files of the section (the TLS module is loaded only for tls). Expects a
// section that validateConfig has passed.
support::Result<CipClient> LoadCipClient(const config::CipCommunicatorConfig& section);

}  // namespace app
