#include "http/session.h"

#include "http/session_impl.h"

namespace http {

using tcp = boost::asio::ip::tcp;

void StartSession(tcp::socket socket, SessionContext& context) {
  if (context.tls.context != nullptr && context.tls.start != nullptr) {
    context.tls.start(std::move(socket), context);  // the TLS module's sessions
    return;
  }
  session_detail::Spawn(std::move(socket), context, nullptr);
}

}  // namespace http
