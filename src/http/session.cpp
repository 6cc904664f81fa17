#include "http/session.h"

#include <cstdio>
#include <ctime>

#include "http/session_impl.h"

namespace http {

using tcp = boost::asio::ip::tcp;

std::string_view HttpDate::Now() {
  const std::time_t now = std::time(nullptr);
  if (now != second) {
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
  return {text.data(), size};
}

void StartSession(tcp::socket socket, SessionContext& context) {
  if (context.tls.context != nullptr && context.tls.start != nullptr) {
    context.tls.start(std::move(socket), context);  // the TLS module's sessions
    return;
  }
  session_detail::Spawn(std::move(socket), context, nullptr);
}

}  // namespace http
