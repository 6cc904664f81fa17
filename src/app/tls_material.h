#pragma once
// What the views show of the TLS material in use: every loaded certificate with its use, and the
// outcome of the last reload. No secret is in either.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "trust/tls.h"

namespace app {

// The days left at which a certificate turns WARN and CRIT in every view, and at which start-up
// and config_check warn of it.
inline constexpr int64_t kCertificateWarnDays = 30;
inline constexpr int64_t kCertificateCritDays = 7;

// A loaded certificate and what it is used for: "server" (the main listener's chain), "views"
// (the views listener's chain), "client_ca" (a listener's client CAs), "cip_ca" (the CAs the CIP
// communicator's certificate must verify against) or "cip_client" (the service's own certificate
// towards the CIP communicator).
struct UsedCertificate {
  std::string use;
  trust::CertificateInfo certificate;
};

// One reload of the TLS material (SIGHUP): taken whole, or refused whole with the reason.
struct ReloadOutcome {
  std::chrono::system_clock::time_point at;
  bool ok = false;
  std::size_t files = 0;  // the files read, when taken
  std::string error;      // why it was refused: names the file and the reason
};

}  // namespace app
