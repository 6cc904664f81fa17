#include "http/session.h"

#include "http/session_impl.h"

namespace http {

using tcp = boost::asio::ip::tcp;

void StartSession(tcp::socket socket, SessionContext& context) {
  if (std::shared_ptr<const ServerTls> tls = context.tls.Get();
      tls != nullptr && tls->context != nullptr && tls->start != nullptr) {
    tls->start(std::move(socket), context, tls);  // the TLS module's sessions
    return;
  }
  session_detail::Spawn(std::move(socket), context, nullptr);
}

}  // namespace http
