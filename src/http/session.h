#pragma once
// One connection, from accept to close: reads a request, runs its handler, writes the answer and,
// on a kept-alive connection, reads the next request; refusals, deadlines, lingering and the
// memory budget as server.h lists them. Everything runs on the io_context's thread.
#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

#include "http/handler.h"
#include "http/server.h"
#include "http/slots.h"
#include "support/current.h"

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

// The text of the Date header (RFC 9110's IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT"), made
// at most once a second.
class HttpDate {
 public:
  std::string_view Now() {
    const std::time_t now = std::time(nullptr);
    if (now != second) Format(now);
    return {text.data(), size};
  }

 private:
  void Format(std::time_t now) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm utc{};
    gmtime_r(&now, &utc);
    const int n = std::snprintf(text.data(), text.size(), "%s, %02d %s %04d %02d:%02d:%02d GMT",
                                kDays[utc.tm_wday], utc.tm_mday, kMonths[utc.tm_mon],
                                utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
    size = n > 0 ? static_cast<std::size_t>(n) : 0;
    second = now;
  }

  std::time_t second = -1;
  std::array<char, 32> text{};
  std::size_t size = 0;
};

// What every session of one server uses; it outlives them.
struct SessionContext {
  Handler handler;
  ServerLimits limits;
  Budget budget;
  ConnectionSlots* listener = nullptr;
  HttpDate date;
  std::string name;  // the listener's name in audit lines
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
