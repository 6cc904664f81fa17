#pragma once
// Inside the TLS module: what the service reads from certificates: the names a client certificate
// proves, its subject for the logs, and the dates the views show.
#include <openssl/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"
#include "trust/tls.h"

namespace trust {

// The names a certificate proves: its DNS and URI subject alternative names, or its common name
// when it has none of them.
std::vector<std::string> CertificateNames(X509* certificate);

// The subject as one line (RFC 2253 form), at most 256 characters.
std::string SubjectLine(X509* certificate);

// Every certificate of a PEM file, in file order (at least one), with its info.
support::Result<std::vector<CertificateInfo>> ReadCertificates(const std::string& path);

std::optional<std::chrono::system_clock::time_point> ToTimePoint(const ASN1_TIME* time);

}  // namespace trust
