// The TLS sessions: the session template on ssl::stream<tcp::socket>, with its handshake. Part of
// the TLS module, the one piece of the service that links OpenSSL.
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "http/session_impl.h"
#include "trust/audit.h"
#include "trust/certificate.h"
#include "trust/server_tls.h"

namespace http::session_detail {

using TlsStream = ssl::stream<tcp::socket>;

template <>
asio::awaitable<bool> Session<TlsStream>::Handshake() {
  std::string subject;
  trust::KeepPeerSubjectIn(stream.native_handle(), &subject);
  SetDeadline(tls->handshakeTimeout);
  context.listener->WaitsForRequest(*this);
  const auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, kAwaitable);
  unlink();
  trust::KeepPeerSubjectIn(stream.native_handle(), nullptr);
  if (ec) {
    const trust::HandshakeFailure failure =
        trust::DescribeHandshakeFailure(ec, stream.native_handle(), timedOut);
    // A connection closed by its client is no refusal.
    if (std::string_view(failure.label) != "closed") {
      trust::AuditHandshake(
          {context.name, Sender().address, failure.label, failure.reason, subject});
    }
    co_return false;
  }
  SSL* ssl = stream.native_handle();
  X509* certificate = SSL_get0_peer_certificate(ssl);
  const long verified = SSL_get_verify_result(ssl);
  if (certificate != nullptr && tls->clientCertificates &&
      (verified == X509_V_OK || verified == X509_V_ERR_CRL_HAS_EXPIRED)) {
    peer.certificateNames = trust::CertificateNames(certificate);
    peer.subject = trust::SubjectLine(certificate);
  }
  co_return true;
}

}  // namespace http::session_detail

namespace http {

void StartTlsSession(boost::asio::ip::tcp::socket socket, SessionContext& context,
                     std::shared_ptr<const ServerTls> tls) {
  // With TLS 1.3 the session tickets go out in a write of their own after the handshake; with
  // Nagle's algorithm the first answer would then wait for the client's delayed ACK (about 40 ms
  // on every new connection).
  boost::system::error_code ignored;
  socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
  session_detail::TlsStream stream(std::move(socket), *tls->context);
  session_detail::Spawn(std::move(stream), context, std::move(tls));
}

}  // namespace http
