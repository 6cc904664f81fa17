#include "hal_generic/tls_client.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_stream.hpp>
#include <optional>
#include <utility>

#include "hal_generic/http_client_impl.h"

namespace hal_generic {

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using detail::error_code;
using detail::tcp;

// TLS over TCP, one ssl::stream per connection. Requests are written through a flat_stream: the
// TLS stream writes one buffer a call, and a request's header and body would otherwise go out
// as records and system calls of their own. The session of the last connection is kept and
// offered to the next, so that a reconnect resumes where the server allows it (with TLS 1.3 the
// server's tickets arrive after the handshake, so the session is taken when the connection ends).
class TlsTransport {
 public:
  TlsTransport(const asio::any_io_executor& executor, std::shared_ptr<const trust::ClientTls> use)
      : executor(executor), tls(std::move(use)) {
    stream.emplace(executor, *tls->context);
    error_code ec;
    asio::ip::make_address(tls->serverName, ec);
    ipName = !ec;
  }
  ~TlsTransport() { SSL_SESSION_free(session); }
  TlsTransport(const TlsTransport&) = delete;
  TlsTransport& operator=(const TlsTransport&) = delete;

  tcp::socket& Socket() { return stream->next_layer().next_layer(); }
  boost::beast::flat_stream<ssl::stream<tcp::socket>>& Stream() { return *stream; }

  asio::awaitable<error_code> Handshake() {
    SSL* native = stream->next_layer().native_handle();
    if (ipName) {
      if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(native), tls->serverName.c_str()) != 1) {
        co_return asio::error::invalid_argument;
      }
    } else {
      SSL_set_hostflags(native, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      if (SSL_set1_host(native, tls->serverName.c_str()) != 1 ||
          SSL_set_tlsext_host_name(native, tls->serverName.c_str()) != 1) {
        co_return asio::error::invalid_argument;
      }
    }
    if (session != nullptr) SSL_set_session(native, session);
    const auto [ec] = co_await stream->next_layer().async_handshake(
        ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }

  void Close() {
    SSL* native = stream->next_layer().native_handle();
    // The connection ends without a close_notify, which OpenSSL would take for a broken session
    // and stop offering it; marking it shut down keeps the session of a finished handshake.
    if (SSL_is_init_finished(native) == 1) SSL_set_shutdown(native, SSL_SENT_SHUTDOWN);
    if (SSL_SESSION* last = SSL_get1_session(native); last != nullptr) {
      if (SSL_SESSION_is_resumable(last) == 1) {
        SSL_SESSION_free(session);
        session = last;
      } else {
        SSL_SESSION_free(last);
      }
    }
    error_code ignored;
    Socket().close(ignored);
    // A TLS stream serves one connection: the next one starts with a new one.
    stream.emplace(executor, *tls->context);
  }

  std::string Describe(const error_code& ec, detail::Stage stage) {
    if (ec.category() == asio::error::get_ssl_category() &&
        ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == SSL_R_CERTIFICATE_VERIFY_FAILED) {
      return std::string("certificate verify failed: ") +
             X509_verify_cert_error_string(
                 SSL_get_verify_result(stream->next_layer().native_handle()));
    }
    // After the handshake: the server's alert (e.g. "tlsv13 alert certificate required") or
    // the socket's error, as the sending or reading stage reports it.
    if (stage != detail::Stage::kHandshake) return ec.message();
    if (ec == asio::error::invalid_argument) {
      return "server name " + tls->serverName + " cannot be checked";
    }
    if (ec == ssl::error::stream_truncated || ec == asio::error::eof ||
        ec == asio::error::connection_reset) {
      return "connection closed by the server during the TLS handshake";
    }
    return "TLS handshake failed: " + ec.message();
  }

 private:
  asio::any_io_executor executor;
  std::shared_ptr<const trust::ClientTls> tls;
  bool ipName = false;
  std::optional<boost::beast::flat_stream<ssl::stream<tcp::socket>>> stream;
  SSL_SESSION* session = nullptr;  // the last connection's, offered to the next one
};

class TlsClient : public PutClient {
 public:
  TlsClient(asio::any_io_executor executor, const Url& url, std::chrono::milliseconds timeout,
            const std::string& authorization, std::shared_ptr<const trust::ClientTls> tls)
      : core(std::move(executor), url, timeout, authorization, std::move(tls)) {}

  asio::awaitable<support::Result<int>> Put(std::string_view body) override {
    return core.Put(body);
  }

 private:
  detail::ClientCore<TlsTransport> core;
};

}  // namespace

std::unique_ptr<PutClient> NewTlsClient(asio::any_io_executor executor, const Url& url,
                                        std::chrono::milliseconds timeout,
                                        const std::string& authorization,
                                        std::shared_ptr<const trust::ClientTls> tls) {
  return std::make_unique<TlsClient>(std::move(executor), url, timeout, authorization,
                                     std::move(tls));
}

}  // namespace hal_generic
