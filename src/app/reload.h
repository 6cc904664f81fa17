#pragma once
// The reload of the TLS material and tokens (SIGHUP): every certificate, key, password, CA, CRL
// and token file that the configuration read at start names is read again, with the checks of
// the start, and the new set is taken only when all of it loads. Otherwise the set in use stays,
// whole. The configuration file itself is not read again: addresses, ports, roles and whether a
// listener serves TLS stay as they are.
#include <cstddef>
#include <vector>

#include "app/listener.h"
#include "app/tls_material.h"
#include "config/service_config.h"

namespace app {

// The files a reload reads for the listeners: each named file once.
std::size_t ListenerFileCount(const config::DeviceStatusServerConfig& section);

// Reloads once (on the main thread; the listeners serve on meanwhile) and logs the outcome in one
// line: info "TLS material reloaded, N files (T ms)", or error "TLS material not reloaded; the
// files in use stay" with the first failure (the file and the reason) as its error.
ReloadOutcome ReloadTlsMaterial(const config::ServiceConfig& config, ServiceListeners& listeners);

// The certificates the listeners serve with now, for the views (as AddListenerCertificates
// names their uses).
std::vector<UsedCertificate> ListenerCertificates(const ServiceListeners& listeners);

}  // namespace app
