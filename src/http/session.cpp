/*
 * Chooses for each accepted socket between the TLS module's session and the plain template
 * session, and formats the UTC text that answers carry as their Date.
 */
#include "http/session.h"

#include <cstdio>
#include <ctime>

#include "http/session_impl.h"

namespace http {

using tcp = boost::asio::ip::tcp;

std::string FormatHttpDate(std::chrono::sys_seconds second) {
  // Fixed English names, indexed from 0 as in std::tm, keep the text independent of the locale.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t seconds = std::chrono::system_clock::to_time_t(second);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  // tm_year counts from 1900, so 94 prints as 1994; with a four-digit year the text takes 29
  // characters, which fits with its terminator.
  const int n = std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                              kDays[utc.tm_wday], utc.tm_mday, kMonths[utc.tm_mon],
                              utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
  return n > 0 ? std::string(text, static_cast<std::size_t>(n)) : std::string();
}

void StartSession(tcp::socket socket, SessionContext& context) {
  // One snapshot serves the checks and the session, so a concurrent UseTls cannot mix old and new
  // settings.
  if (std::shared_ptr<const ServerTls> tls = context.tls.Get();
      tls != nullptr && tls->context != nullptr && tls->start != nullptr) {
    tls->start(std::move(socket), context, tls);  // the TLS module's sessions
    return;
  }
  session_detail::Spawn(std::move(socket), context, nullptr);
}

}  // namespace http
