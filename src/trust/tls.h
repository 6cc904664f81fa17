#pragma once
// What the service sees of TLS, without OpenSSL: a listener's TLS and the CIP client's as the TLS
// module loaded them, and the module itself. Everything that links OpenSSL (reading
// certificates, keys, CAs and CRLs, building contexts, the TLS sessions and the CIP client's TLS
// connection) is in the module, device_monitoring_logic_tls.so, loaded only when a listener or
// the CIP client configures tls: a service without TLS neither maps nor initialises OpenSSL.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/service_config.h"
#include "support/error.h"

namespace boost::asio::ssl {
class context;
}
namespace http {
struct SessionContext;
struct ServerTls;
}  // namespace http
namespace hal_generic {
class PutClient;
struct Url;
}  // namespace hal_generic

namespace trust {

inline constexpr std::chrono::seconds kDefaultHandshakeTimeout{10};
inline constexpr const char* kTlsModuleName = "device_monitoring_logic_tls.so";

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

struct ListenerTls {
  std::shared_ptr<boost::asio::ssl::context> context;  // built once per load
  std::string minVersion;                              // "1.2" or "1.3"
  bool clientCertificates = false;  // every client must present a certificate that verifies
  std::chrono::milliseconds handshakeTimeout{kDefaultHandshakeTimeout};
  std::vector<CertificateInfo> chain;      // leaf first
  std::vector<CertificateInfo> clientCas;  // empty without client certificates
  std::optional<CrlInfo> crl;
  // Serves an accepted connection of the listener over TLS (the module's sessions).
  void (*startSession)(boost::asio::ip::tcp::socket socket, http::SessionContext& context,
                       std::shared_ptr<const http::ServerTls> tls) = nullptr;
};

// The CIP client's TLS: the communicator's certificate is verified against the CAs of the CA
// file and its name against serverName; the client certificate, when configured, is offered.
struct ClientTls {
  std::shared_ptr<boost::asio::ssl::context> context;  // built once per load
  std::string serverName;  // a DNS name (checked and sent as SNI) or an IP address (checked)
  std::string minVersion;  // "1.2" or "1.3"
  std::vector<CertificateInfo> cas;    // the CA file's certificates
  std::vector<CertificateInfo> chain;  // the client certificate's chain, leaf first; may be empty
  // Makes the HTTP client over TLS with this TLS (the module's); see hal_generic::HttpClient for
  // url, timeout and authorization. The client keeps `tls` for as long as it lives.
  std::unique_ptr<hal_generic::PutClient> (*newClient)(
      boost::asio::any_io_executor executor, const hal_generic::Url& url,
      std::chrono::milliseconds timeout, const std::string& authorization,
      std::shared_ptr<const ClientTls> tls) = nullptr;
};

// The TLS module's entry points.
struct TlsModule {
  // Reads and checks every file of `config` and builds the context: the chain loads and its leaf
  // has not expired, the key is readable by no other user, opens (with its password) and matches
  // the leaf, the client CAs load, the CRL loads and is signed by one of them. `where` names the
  // section in error texts (e.g. "device_status_server.tls").
  support::Result<ListenerTls> (*loadServerTls)(const config::TlsConfig& config,
                                                std::string_view where);
  // The same checks for the CIP client: the CA file loads and none of its certificates has
  // expired; a client certificate and key as for a listener. urlHost is the name checked when
  // the config gives no server_name.
  support::Result<ClientTls> (*loadClientTls)(const config::CipTlsConfig& config,
                                              std::string_view urlHost, std::string_view where);
};

// Loads the module once (any thread): from the directory of the running program (the build
// tree), else from ../lib/device_monitoring_logic beside it (as installed).
support::Result<const TlsModule*> LoadTlsModule();

}  // namespace trust
