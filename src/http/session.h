#pragma once
// One connection, from accept to close: reads a request, runs its handler, writes the answer and,
// on a kept-alive connection, reads the next request; refusals, deadlines, lingering and the
// memory budget as server.h lists them. Everything runs on the io_context's thread.
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "http/handler.h"
#include "http/server.h"
#include "http/slots.h"
#include "support/current.h"
#include "support/second_text.h"

namespace http {

// The memory budget that the sessions of one server share.
class Budget {
 public:
  explicit Budget(std::size_t bytes) : limit(bytes) {}

  // Takes bytes from the budget; false when they do not fit.
  bool Reserve(std::size_t bytes) {
    if (bytes > limit - held) return false;
    held += bytes;
    return true;
  }
  void Release(std::size_t bytes) { held -= bytes; }

 private:
  std::size_t limit;
  std::size_t held = 0;
};

// The text of the Date header (RFC 9110's IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT").
std::string FormatHttpDate(std::chrono::sys_seconds second);

// What every session of one server uses; it outlives them.
struct SessionContext {
  Handler handler;
  ServerLimits limits;
  Budget budget;
  ConnectionSlots* listener = nullptr;
  support::SecondText date{FormatHttpDate};  // made at most once a second
  std::string name;                          // the listener's name in audit lines
  // What a new connection takes when it is accepted; none, or one without a context: plain HTTP.
  support::Current<ServerTls> tls{nullptr};
};

// Serves an accepted connection until it closes; over TLS through context.tls.start.
void StartSession(boost::asio::ip::tcp::socket socket, SessionContext& context);

// Serves an accepted connection over TLS with tls->context, keeping `tls` until it closes.
// Defined in the TLS module (tls_session.cpp); the server reaches it through ServerTls::start.
void StartTlsSession(boost::asio::ip::tcp::socket socket, SessionContext& context,
                     std::shared_ptr<const ServerTls> tls);

}  // namespace http
