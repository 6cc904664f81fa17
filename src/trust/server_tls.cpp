/*
 * Builds a listener's TLS context from its configuration and puts failed handshakes into words.
 * LoadServerTls loads the certificate and key, then the client CAs, then the CRL, which is checked
 * against those CAs and so must come last. During a handshake VerifyClient writes the client's
 * subject into the string that KeepPeerSubjectIn attached to the connection. OpenSSL's error queue
 * belongs to the thread, so steps that may leave errors behind clear it, and a later message does
 * not name an old cause.
 */
#include "trust/server_tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <memory>
#include <string>
#include <utility>

#include "http/session.h"
#include "trust/files.h"

namespace trust {

namespace asio = boost::asio;

namespace {

// The free function is part of the deleter's type, so such a pointer is made from the raw pointer
// alone, and a null one frees nothing.
template <typename T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, std::integral_constant<decltype(Free), Free>>;

}  // namespace

// Takes the newest error and empties the queue, so it can be asked once for each failure: a second
// call finds nothing and says "unknown error".
std::string OpenSslReason() {
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  const char* reason = ERR_reason_error_string(code);
  // Some codes have no reason text; the number is given for those.
  return reason != nullptr ? reason : "error " + std::to_string(code);
}

namespace {

// One slot number for the whole process, reserved on the first call. KeepPeerSubjectIn and
// VerifyClient must use the same one to find the string. No free callback is registered, so the
// string stays its owner's.
int SubjectIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Keeps the subject of the client's own certificate for the logs. A CRL past its next update
// still applies: the certificates it revokes stay revoked, and the rest are accepted, so that a
// train offline for longer than the CRL's period keeps its publishers (the views show the date).
int VerifyClient(int ok, X509_STORE_CTX* store) {
  // Depth 0 is the client's own certificate; its CAs have higher depths. OpenSSL also calls this
  // for a certificate it rejects, so the subject of a refused client is kept as well.
  if (X509_STORE_CTX_get_error_depth(store) == 0) {
    auto* ssl =
        static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    if (ssl != nullptr) {
      // The callback may run more than once for one certificate; only the first call fills the
      // string. A connection with no string attached is passed over.
      if (auto* subject = static_cast<std::string*>(SSL_get_ex_data(ssl, SubjectIndex()));
          subject != nullptr && subject->empty()) {
        *subject = SubjectLine(X509_STORE_CTX_get_current_cert(store));
      }
    }
  }
  // Returning 1 makes OpenSSL go on with the verification. Only this error is overruled; for
  // others, a revoked certificate among them, its own verdict stands.
  if (!ok && X509_STORE_CTX_get_error(store) == X509_V_ERR_CRL_HAS_EXPIRED) return 1;
  return ok;
}

// Needs the client CAs in the context's store already. `info` is set only once everything has
// worked.
support::Error UseCrl(SSL_CTX* native, const config::TlsConfig& config, std::string_view where,
                      std::optional<CrlInfo>& info) {
  Owned<BIO, BIO_free_all> in(BIO_new_file(config.CrlFile.c_str(), "r"));
  Owned<X509_CRL, X509_CRL_free> crl(in ? PEM_read_bio_X509_CRL(in.get(), nullptr, nullptr, nullptr)
                                        : nullptr);
  if (!crl) {
    return support::Error::Format("{}: crl_file {}: cannot read a PEM CRL ({})", where,
                                  config.CrlFile, OpenSslReason());
  }
  // The CRL must come from one of the client CAs, or it would refuse every client.
  bool signedByCa = false;
  X509_STORE* store = SSL_CTX_get_cert_store(native);
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objects) && !signedByCa; ++i) {
    X509* ca = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
    // A store can hold CRLs beside certificates; those give null here.
    if (ca == nullptr) continue;
    // The name alone is not enough: a CA renewed with a new key keeps its name, and then only the
    // signature tells which of the two issued the CRL. The loop goes on to the next CA when either
    // test fails.
    signedByCa = X509_NAME_cmp(X509_get_subject_name(ca), X509_CRL_get_issuer(crl.get())) == 0 &&
                 X509_CRL_verify(crl.get(), X509_get0_pubkey(ca)) == 1;
  }
  // Signatures tried against the wrong key leave errors behind, even when a later CA matched.
  ERR_clear_error();
  if (!signedByCa) {
    return support::Error::Format("{}: crl_file {} is not signed by a CA of client_ca_file {}",
                                  where, config.CrlFile, config.ClientCaFile);
  }
  // The next update is optional in a CRL; without it the date stays empty.
  CrlInfo crlInfo{config.CrlFile, {}, ToTimePoint(X509_CRL_get0_nextUpdate(crl.get()))};
  {
    Owned<BIO, BIO_free_all> out(BIO_new(BIO_s_mem()));
    X509_NAME_print_ex(out.get(), X509_CRL_get_issuer(crl.get()), 0, XN_FLAG_RFC2253);
    char* data = nullptr;
    const long size = BIO_get_mem_data(out.get(), &data);
    if (size > 0) crlInfo.issuer.assign(data, static_cast<std::size_t>(size));
  }
  // The store takes its own reference, so the local pointer may still free its one.
  if (X509_STORE_add_crl(store, crl.get()) != 1) {
    return support::Error::Format("{}: crl_file {}: {}", where, config.CrlFile, OpenSslReason());
  }
  // This flag checks the client's own certificate, not the CAs above it. From here on, a client
  // whose issuer has no CRL in the store fails verification, so with several client CAs the one
  // CRL covers only the clients of its issuer.
  X509_STORE_set_flags(store, X509_V_FLAG_CRL_CHECK);
  info = std::move(crlInfo);
  return support::Error();
}

}  // namespace

support::Error UseCertificateAndKey(SSL_CTX* native, const KeyFiles& config,
                                    std::string_view where) {
  if (SSL_CTX_use_certificate_chain_file(native, config.CertificateFile.c_str()) != 1) {
    return support::Error::Format("{}: certificate_file {}: {}", where, config.CertificateFile,
                                  OpenSslReason());
  }
  // Only the key and its password are read through the checks for secret files; the certificate is
  // public and its mode is not looked at.
  support::Result<std::string> pem = ReadSecretFile(config.KeyFile);
  if (!pem.ok()) return support::Error::Format("{}: key_file {}", where, pem.error().message());
  std::string password;
  if (!config.KeyPasswordFile.empty()) {
    support::Result<std::string> read = ReadPasswordFile(config.KeyPasswordFile);
    if (!read.ok()) {
      return support::Error::Format("{}: key_password_file {}", where, read.error().message());
    }
    password = std::move(read).value();
  }
  // The BIO reads straight from `pem` without a copy, so `pem` must stay untouched until the key
  // is parsed. The cast to int cannot overflow, as ReadSecretFile stops at 1 MiB.
  Owned<BIO, BIO_free_all> in(
      BIO_new_mem_buf(pem.value().data(), static_cast<int>(pem.value().size())));
  // With no callback, OpenSSL takes the last argument as the password; an empty one opens an
  // unencrypted key only.
  Owned<EVP_PKEY, EVP_PKEY_free> key(
      PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, password.data()));
  // Wiped before the result is looked at, so that the error path is covered too. A plain memset
  // could be optimised away, since nothing reads these buffers again.
  OPENSSL_cleanse(password.data(), password.size());
  OPENSSL_cleanse(pem.value().data(), pem.value().size());
  if (!key) {
    return support::Error::Format("{}: key_file {}: cannot read the key ({}){}", where,
                                  config.KeyFile, OpenSslReason(),
                                  config.KeyPasswordFile.empty() ? "" : "; wrong password?");
  }
  // Compares the key with the certificate loaded at the top, which is why the certificate has to
  // come first.
  if (SSL_CTX_use_PrivateKey(native, key.get()) != 1 || SSL_CTX_check_private_key(native) != 1) {
    return support::Error::Format("{}: key_file {} does not match certificate_file {} ({})", where,
                                  config.KeyFile, config.CertificateFile, OpenSslReason());
  }
  return support::Error();
}

support::Result<ListenerTls> LoadServerTls(const config::TlsConfig& config,
                                           std::string_view where) {
  ListenerTls tls;
  tls.minVersion = config.MinVersion.empty() ? "1.2" : config.MinVersion;
  // Zero or a negative value keeps the default of ListenerTls.
  if (config.HandshakeTimeout.count() > 0) {
    tls.handshakeTimeout =
        std::chrono::duration_cast<std::chrono::milliseconds>(config.HandshakeTimeout);
  }
  support::Result<std::vector<CertificateInfo>> chain = ReadCertificates(config.CertificateFile);
  if (!chain.ok()) {
    return support::Error::Format("{}: certificate_file {}", where, chain.error().message());
  }
  tls.chain = std::move(chain).value();
  // ReadCertificates returns at least one certificate, so front() is valid. The first in the file
  // is the one OpenSSL presents as the server's own; the dates of the others are not checked here.
  const CertificateInfo& leaf = tls.chain.front();
  if (leaf.notAfter <= std::chrono::system_clock::now()) {
    return support::Error::Format("{}: certificate_file {}: the certificate ({}) has expired",
                                  where, config.CertificateFile, leaf.subject);
  }
  try {
    tls.context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  } catch (const std::exception& e) {
    return support::Error::Format("{}: cannot make a TLS context: {}", where, e.what());
  }
  SSL_CTX* native = tls.context->native_handle();
  SSL_CTX_set_min_proto_version(native, tls.minVersion == "1.3" ? TLS1_3_VERSION : TLS1_2_VERSION);
  // With server preference, the order of our TLS 1.2 list decides and not the client's. Without
  // renegotiation, a connection keeps the client certificate of its first handshake.
  SSL_CTX_set_options(
      native, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // Idle connections give their read and write buffers back.
  SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
  if (SSL_CTX_set_cipher_list(native, kTls12Ciphers) != 1 ||
      SSL_CTX_set_ciphersuites(native, kTls13Ciphers) != 1 ||
      SSL_CTX_set1_groups_list(native, "X25519:P-256:P-384") != 1) {
    return support::Error::Format("{}: cannot set the cipher suites ({})", where, OpenSslReason());
  }
  // Sessions resume across connections of this listener only.
  static constexpr unsigned char kSessionContext[] = "device_monitoring_logic";
  // OpenSSL needs this context to resume sessions when client certificates are verified. It allows
  // at most 32 bytes; the name has 23, and the -1 drops the closing zero.
  SSL_CTX_set_session_id_context(native, kSessionContext, sizeof kSessionContext - 1);
  if (support::Error err = UseCertificateAndKey(
          native, {config.CertificateFile, config.KeyFile, config.KeyPasswordFile}, where);
      !err.ok()) {
    return err;
  }

  // Without a client CA file no certificate is asked for, and a configured CRL file is not read.
  if (!config.ClientCaFile.empty()) {
    support::Result<std::vector<CertificateInfo>> cas = ReadCertificates(config.ClientCaFile);
    if (!cas.ok())
      return support::Error::Format("{}: client_ca_file {}", where, cas.error().message());
    tls.clientCas = std::move(cas).value();
    // Only the configured CAs: never the system's bundle.
    if (SSL_CTX_load_verify_locations(native, config.ClientCaFile.c_str(), nullptr) != 1) {
      return support::Error::Format("{}: client_ca_file {}: {}", where, config.ClientCaFile,
                                    OpenSslReason());
    }
    // These names are sent to the client so that it can pick a fitting certificate. They verify
    // nothing; the CAs loaded above do that.
    STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(config.ClientCaFile.c_str());
    if (names == nullptr) {
      return support::Error::Format("{}: client_ca_file {}: {}", where, config.ClientCaFile,
                                    OpenSslReason());
    }
    // The context takes ownership of the list, so it must not be freed here.
    SSL_CTX_set_client_CA_list(native, names);
    // Asking is not enough: a client without a certificate fails the handshake.
    SSL_CTX_set_verify(native, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, &VerifyClient);
    tls.clientCertificates = true;
    if (!config.CrlFile.empty()) {
      if (support::Error err = UseCrl(native, config, where, tls.crl); !err.ok()) return err;
    }
  }
  tls.startSession = &http::StartTlsSession;
  return tls;
}

// Call this before the handshake with an empty string, since VerifyClient leaves a filled one
// alone. Only the pointer is stored: the string must outlive any handshake on this connection.
void KeepPeerSubjectIn(SSL* ssl, std::string* subject) {
  SSL_set_ex_data(ssl, SubjectIndex(), subject);
}

// The label is a fixed word because the audit counts by it; text that varies belongs in the
// reason, or each variant would become a count of its own.
HandshakeFailure DescribeHandshakeFailure(const boost::system::error_code& ec, SSL* ssl,
                                          bool timedOut) {
  // Tested first, because a handshake cut off by its timer may end with operation_aborted, which
  // the next test would call "closed".
  if (timedOut) return {"timeout", "handshake timed out"};
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated ||
      ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
      ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
    return {"closed", "connection closed during the handshake"};
  }
  if (ec.category() == asio::error::get_ssl_category()) {
    // The value packs OpenSSL's library and reason numbers together; only the reason part can be
    // compared with the SSL_R_ constants.
    const int reason = ERR_GET_REASON(static_cast<unsigned long>(ec.value()));
    switch (reason) {
      case SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE:
        return {"no_certificate", "no client certificate"};
      case SSL_R_HTTP_REQUEST:
        return {"plain_http", "plain HTTP on a TLS listener"};
      case SSL_R_CERTIFICATE_VERIFY_FAILED: {
        // The error says only that verification failed; the cause is kept in the connection.
        // Without a connection the label falls to certificate_untrusted.
        const long verify = ssl != nullptr ? SSL_get_verify_result(ssl) : X509_V_OK;
        const std::string detail =
            std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify);
        if (verify == X509_V_ERR_CERT_HAS_EXPIRED) return {"certificate_expired", detail};
        if (verify == X509_V_ERR_CERT_REVOKED) return {"certificate_revoked", detail};
        return {"certificate_untrusted", detail};
      }
      case SSL_R_UNSUPPORTED_PROTOCOL:
      case SSL_R_WRONG_VERSION_NUMBER:
      case SSL_R_NO_SHARED_CIPHER:
      case SSL_R_NO_SHARED_GROUPS:
      case SSL_R_VERSION_TOO_LOW:
      case SSL_R_UNKNOWN_PROTOCOL:
        // Failures to agree on a version, cipher or group share one label; the message tells them
        // apart.
        return {"protocol", ec.message()};
      default:
        break;
    }
  }
  return {"other", ec.message()};
}

}  // namespace trust
