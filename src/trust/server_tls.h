#pragma once
// Inside the TLS module: a listener's certificate chain, key, client CAs and CRL read from their
// files, checked whole, and built into one ssl::context per load; every connection of the
// listener shares it (a session keeps the context it was accepted with).
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/service_config.h"
#include "support/error.h"
#include "trust/certificate.h"
#include "trust/tls.h"

namespace trust {

// Offered with TLS 1.2: forward-secret AEAD suites only. TLS 1.3's suites are all of that kind.
inline constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
// TLS 1.3's suites, AES-128 first: as strong here and cheaper per byte than AES-256.
inline constexpr const char* kTls13Ciphers =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

// OpenSSL's reason for the last failure, and its error queue emptied.
std::string OpenSslReason();

// A certificate's key and its password file (may be empty), as configured.
struct KeyFiles {
  const std::string& CertificateFile;
  const std::string& KeyFile;
  const std::string& KeyPasswordFile;
};
// Makes the certificate file's chain the context's, then reads the key (readable by no other
// user), opens it with its password and makes it the context's key; it must match the chain's
// leaf. `where` names the section in error texts.
support::Error UseCertificateAndKey(SSL_CTX* native, const KeyFiles& files, std::string_view where);

// TlsModule::loadServerTls.
support::Result<ListenerTls> LoadServerTls(const config::TlsConfig& config, std::string_view where);

// Why a handshake failed, as a short metric label and a readable reason: "no_certificate",
// "certificate_expired", "certificate_revoked", "certificate_untrusted", "plain_http",
// "protocol", "timeout", "closed" or "other".
struct HandshakeFailure {
  const char* label;
  std::string reason;
};
HandshakeFailure DescribeHandshakeFailure(const boost::system::error_code& ec, SSL* ssl,
                                          bool timedOut);

// For the verification of client certificates: where the subject of the client's certificate is
// kept, so that a refused handshake can name it. Set before the handshake.
void KeepPeerSubjectIn(SSL* ssl, std::string* subject);

}  // namespace trust
