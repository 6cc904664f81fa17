#pragma once
// How the service reaches the CIP communicator: its TLS and its token, read from their files at
// start and again on every reload.
#include "config/service_config.h"
#include "hal_generic/sender_http.h"
#include "support/error.h"

namespace app {

// Reads and checks the files of the section (the TLS module is loaded only for tls). Expects a
// section that validateConfig has passed.
support::Result<hal_generic::Credentials> LoadCipCredentials(
    const config::CipCommunicatorConfig& section);

}  // namespace app
