#pragma once
// What the service sees of TLS, without OpenSSL: a listener's TLS as the TLS module loaded it, and
// the module itself. Everything that links OpenSSL (reading certificates, keys, CAs and CRLs,
// building contexts, the TLS sessions) is in the module, device_monitoring_logic_tls.so, loaded
// only when a listener configures tls: a service without TLS neither maps nor initialises
// OpenSSL.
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

// The TLS module's entry points.
struct TlsModule {
  // Reads and checks every file of `config` and builds the context: the chain loads and its leaf
  // has not expired, the key is readable by no other user, opens (with its password) and matches
  // the leaf, the client CAs load, the CRL loads and is signed by one of them. `where` names the
  // section in error texts (e.g. "device_status_server.tls").
  support::Result<ListenerTls> (*loadServerTls)(const config::TlsConfig& config,
                                                std::string_view where);
};

// Loads the module once (any thread): from the directory of the running program (the build
// tree), else from ../lib/device_monitoring_logic beside it (as installed).
support::Result<const TlsModule*> LoadTlsModule();

}  // namespace trust
