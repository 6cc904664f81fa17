#pragma once
// The service manager's notification socket, spoken directly: one datagram per state text to
// the AF_UNIX socket named in $NOTIFY_SOCKET (a name beginning with '@' is in the abstract
// namespace). Without $NOTIFY_SOCKET every send is a no-op.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.h"

namespace watch {

class Notifier {
 public:
  // Reads $NOTIFY_SOCKET, $WATCHDOG_USEC and $WATCHDOG_PID once.
  static Notifier FromEnvironment();
  Notifier(std::string socketName, std::optional<std::chrono::microseconds> watchdog)
      : socketAddress(std::move(socketName)), watchdogInterval(watchdog) {}

  bool Enabled() const { return !socketAddress.empty(); }
  // The watchdog interval the service manager expects pings within, when it wants them (and
  // they are meant for this process).
  std::optional<std::chrono::microseconds> Watchdog() const { return watchdogInterval; }

  // Sends one state text, e.g. "READY=1". Success when no socket is set.
  support::Error Send(std::string_view state) const;

 private:
  std::string socketAddress;
  std::optional<std::chrono::microseconds> watchdogInterval;
};

}  // namespace watch
