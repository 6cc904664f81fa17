#pragma once
// The reload of the TLS material and tokens (SIGHUP): every certificate, key, password, CA, CRL
// and token file that the configuration read at start names is read again, with the checks of
// the start, and the new set is taken only when all of it loads. Otherwise the set in use stays,
// whole. The configuration file itself is not read again: addresses, ports, roles and whether a
// listener serves TLS stay as they are.
#include <cstddef>
#include <vector>

#include "app/routes.h"
#include "app/tls_material.h"
#include "config/service_config.h"
#include "hal_generic/sender_http.h"
#include "support/current.h"

namespace app {

// The files a reload reads for the listeners and the CIP client: each named file once.
std::size_t ReloadFileCount(const config::ServiceConfig& config);

// Reloads once (on the main thread; the listeners serve on meanwhile) and logs the outcome in one
// line: info "TLS material reloaded, N files (T ms)", or error "TLS material not reloaded; the
// files in use stay" with the first failure (the file and the reason) as its error.
// The CIP client's TLS and token are read again too (`cip`, which the HAL sender reads before
// every message).
ReloadOutcome ReloadTlsMaterial(const config::ServiceConfig& config, ServiceListeners& listeners,
                                support::Current<hal_generic::Credentials>& cip);

// The certificates the listeners serve with now, for the views (as AddListenerCertificates
// names their uses).
std::vector<UsedCertificate> ListenerCertificates(const ServiceListeners& listeners);
// The CIP client's certificates, appended to `used`: "cip_ca" (the CA file's) and "cip_client"
// (the service's own chain towards the communicator).
void AddCipCertificates(const hal_generic::Credentials& cip, std::vector<UsedCertificate>& used);

}  // namespace app
