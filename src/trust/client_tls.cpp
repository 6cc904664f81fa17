/*
 * Builds the TLS settings of an outgoing connection in two passes over the configured files. The
 * first reads the certificates for their info and refuses expired ones; the second loads the same
 * files into a new context. Each failure returns at once with the section, so a ClientTls comes
 * back only when every step has passed. The cipher lists and the loading of the key are shared
 * with the server side.
 */
#include "trust/client_tls.h"

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <exception>
#include <string>
#include <utility>

#include "hal_generic/tls_client.h"
#include "trust/certificate.h"
#include "trust/server_tls.h"

namespace trust {

namespace {

// The first certificate of `certificates` that has expired, if any.
const CertificateInfo* Expired(const std::vector<CertificateInfo>& certificates) {
  // One reading of the clock serves the whole list, and a certificate that ends at exactly this
  // moment counts as expired.
  const auto now = std::chrono::system_clock::now();
  for (const CertificateInfo& certificate : certificates) {
    if (certificate.notAfter <= now) return &certificate;
  }
  return nullptr;
}

}  // namespace

support::Result<ClientTls> LoadClientTls(const config::CipTlsConfig& config,
                                         std::string_view urlHost, std::string_view where) {
  ClientTls tls;
  tls.minVersion = config.MinVersion.empty() ? "1.2" : config.MinVersion;
  // ServerName takes the place of the URL's host, for example when the URL holds an address but
  // the certificate a DNS name.
  tls.serverName = config.ServerName.empty() ? std::string(urlHost) : config.ServerName;
  support::Result<std::vector<CertificateInfo>> cas = ReadCertificates(config.CaFile);
  if (!cas.ok()) return support::Error::Format("{}: ca_file {}", where, cas.error().message());
  tls.cas = std::move(cas).value();
  // One expired CA refuses the whole file, even beside valid ones, so an old CA must be taken out
  // of the bundle when it runs out.
  if (const CertificateInfo* expired = Expired(tls.cas); expired != nullptr) {
    return support::Error::Format("{}: ca_file {}: the certificate ({}) has expired", where,
                                  config.CaFile, expired->subject);
  }
  if (!config.CertificateFile.empty()) {
    support::Result<std::vector<CertificateInfo>> chain = ReadCertificates(config.CertificateFile);
    if (!chain.ok()) {
      return support::Error::Format("{}: certificate_file {}", where, chain.error().message());
    }
    tls.chain = std::move(chain).value();
    // Intermediates count here too, whereas LoadServerTls checks the date of the first certificate
    // only.
    if (const CertificateInfo* expired = Expired(tls.chain); expired != nullptr) {
      return support::Error::Format("{}: certificate_file {}: the certificate ({}) has expired",
                                    where, config.CertificateFile, expired->subject);
    }
  }

  try {
    tls.context =
        std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
  } catch (const std::exception& e) {
    return support::Error::Format("{}: cannot make a TLS context: {}", where, e.what());
  }
  SSL_CTX* native = tls.context->native_handle();
  // Only the exact text "1.3" raises the minimum; any other value means TLS 1.2.
  SSL_CTX_set_min_proto_version(native, tls.minVersion == "1.3" ? TLS1_3_VERSION : TLS1_2_VERSION);
  // The one kept connection keeps its buffers: releasing them when idle would cost two
  // allocations a message.
  SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  // OpenSSL keeps the suites of TLS 1.2 and of TLS 1.3 in separate lists, so both must be set.
  if (SSL_CTX_set_cipher_list(native, kTls12Ciphers) != 1 ||
      SSL_CTX_set_ciphersuites(native, kTls13Ciphers) != 1 ||
      SSL_CTX_set1_groups_list(native, "X25519:P-256:P-384") != 1) {
    return support::Error::Format("{}: cannot set the cipher suites ({})", where, OpenSslReason());
  }
  // Only the configured CAs: never the system's bundle. There is no way to turn this off.
  if (SSL_CTX_load_verify_locations(native, config.CaFile.c_str(), nullptr) != 1) {
    return support::Error::Format("{}: ca_file {}: {}", where, config.CaFile, OpenSslReason());
  }
  // This verifies the server's chain only. Nothing in the context ties it to serverName, so the
  // name has to be applied to each connection.
  SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
  // Without a certificate file the key settings are not read, and the client has no certificate to
  // present.
  if (!config.CertificateFile.empty()) {
    if (support::Error err = UseCertificateAndKey(
            native, {config.CertificateFile, config.KeyFile, config.KeyPasswordFile}, where);
        !err.ok()) {
      return err;
    }
  }
  tls.newClient = &hal_generic::NewTlsClient;
  return tls;
}

}  // namespace trust
