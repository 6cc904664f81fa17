#pragma once
// The security of the service's listeners: TLS and access read from their files at start, and
// the guard that decides each request's role before the router sees it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/tls_material.h"
#include "config/service_config.h"
#include "http/handler.h"
#include "http/router.h"
#include "support/current.h"
#include "support/error.h"
#include "trust/access.h"
#include "trust/tls.h"

namespace app {

// One listener: where it listens, its TLS (none: plain HTTP) and its access (not configured:
// every route open).
struct ListenerSecurity {
  std::string name;  // "main" or "views"
  int64_t port = 0;
  std::string address;  // empty: every interface
  std::optional<trust::ListenerTls> tls;
  trust::Access access;
  std::vector<trust::Role> roles;  // whose routes it serves
};

// A listener's security as the last load left it: a reload of the TLS material replaces it whole
// (any thread). Its name, port, address, roles and whether it serves TLS stay as at start.
using CurrentListener = support::Current<ListenerSecurity>;

struct ServiceSecurity {
  ListenerSecurity main;
  std::optional<ListenerSecurity> views;  // the operator's views on a listener of their own
};

// Reads and checks every certificate, key, CA, CRL and token file the section names. Without
// tls, access and views it reads nothing (and OpenSSL is not touched).
support::Result<ServiceSecurity> LoadSecurity(const config::DeviceStatusServerConfig& section);

// The warnings the settings deserve (logged at start): tokens sent in the clear to a listener
// that is not on a loopback address, a CRL past its next update, a certificate that expires
// within kExpiryWarning.
std::vector<std::string> SecurityWarnings(const ServiceSecurity& security);
inline constexpr std::chrono::days kExpiryWarning{kCertificateWarnDays};

// The role a route belongs to on a listener that serves it; the probes and unknown paths have
// none.
std::optional<trust::Role> RoleOfPath(std::string_view path);

// The router behind the listener's access: a request to a route of a role that its credential
// does not grant is answered 401 (no credential, or an unknown token; with "WWW-Authenticate:
// Bearer") or 403, audited, and never reaches the router. Each request is decided by the access
// current when it arrives. The router and `listener` outlive the handler.
http::Handler Guarded(const http::Router& router, const CurrentListener& listener);

}  // namespace app
