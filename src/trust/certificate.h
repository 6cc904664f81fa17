#pragma once
// What the service reads from certificates: the names a client certificate proves, its subject
// for the logs, and the dates the views show.
#include <openssl/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace trust {

// What an operator may see of a certificate or CRL (no secret).
struct CertificateInfo {
  std::string file;
  std::string subject;  // one line, e.g. "CN=server.unit.local"
  std::chrono::system_clock::time_point notAfter;
};
struct CrlInfo {
  std::string file;
  std::string issuer;
  std::optional<std::chrono::system_clock::time_point> nextUpdate;
};

// The names a certificate proves: its DNS and URI subject alternative names, or its common name
// when it has none of them.
std::vector<std::string> CertificateNames(X509* certificate);

// The subject as one line (RFC 2253 form), at most 256 characters.
std::string SubjectLine(X509* certificate);

// Whether a granted name matches a certificate's name: exactly (ASCII letters in any case), or,
// for a grant "*.rest", a name of one more label in front of rest.
bool NameMatches(std::string_view grant, std::string_view name);

// Every certificate of a PEM file, in file order (at least one), with its info.
support::Result<std::vector<CertificateInfo>> ReadCertificates(const std::string& path);

std::optional<std::chrono::system_clock::time_point> ToTimePoint(const ASN1_TIME* time);

}  // namespace trust
