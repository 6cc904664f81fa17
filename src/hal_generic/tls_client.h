#pragma once
// Inside the TLS module: the HTTP client over TLS (trust::ClientTls::newClient).
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "hal_generic/put_client.h"
#include "hal_generic/url.h"
#include "trust/tls.h"

namespace hal_generic {

// As HttpClient, over TLS with tls: the server's certificate must verify against tls's CAs and
// carry tls.serverName; an IP address is matched against the certificate's IP entries and no
// SNI is sent for it. A reconnect offers the last connection's session for resumption.
std::unique_ptr<PutClient> NewTlsClient(boost::asio::any_io_executor executor, const Url& url,
                                        std::chrono::milliseconds timeout,
                                        const std::string& authorization,
                                        std::shared_ptr<const trust::ClientTls> tls);

}  // namespace hal_generic
