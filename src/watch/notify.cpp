/*
 * Takes the notification socket's name and the watchdog interval from the environment, and sends
 * each state text as one datagram. A send opens and closes its own socket, so no descriptor is
 * held between calls. Failures come back as errors for the caller to act on.
 */
#include "watch/notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "support/decimal.h"

namespace watch {

Notifier Notifier::FromEnvironment() {
  // getenv is safe here: the process never changes its environment.
  const char* socket = std::getenv("NOTIFY_SOCKET");  // NOLINT(concurrency-mt-unsafe)
  std::string name = socket != nullptr ? socket : "";
  // Only an absolute path or an abstract name is a socket we can reach.
  if (!name.empty() && name[0] != '/' && name[0] != '@') name.clear();

  std::optional<std::chrono::microseconds> watchdog;
  if (const char* usec = std::getenv("WATCHDOG_USEC")) {  // NOLINT(concurrency-mt-unsafe)
    const support::Result<int64_t> value = support::ParseInt64(usec);
    // Without WATCHDOG_PID the interval is taken as ours. With it, the value must parse and equal
    // this process's id, so a child that inherited the variables does not take the pings for its
    // own.
    bool forUs = true;
    if (const char* pid = std::getenv("WATCHDOG_PID")) {  // NOLINT(concurrency-mt-unsafe)
      const support::Result<int64_t> watchedPid = support::ParseInt64(pid);
      forUs = watchedPid.ok() && watchedPid.value() == static_cast<int64_t>(::getpid());
    }
    if (value.ok() && value.value() > 0 && forUs) {
      watchdog = std::chrono::microseconds(value.value());
    }
  }
  return Notifier(std::move(name), watchdog);
}

support::Error Notifier::Send(std::string_view state) const {
  if (socketAddress.empty()) return support::Error();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A name that fills sun_path to the last byte is still accepted; it then goes without a
  // terminating zero.
  if (socketAddress.size() > sizeof(address.sun_path)) {
    return support::Error("notify socket name too long");
  }
  std::memcpy(address.sun_path, socketAddress.data(), socketAddress.size());
  // The kernel marks an abstract name by a leading zero byte. Such a name is as long as the
  // address length says, so a trailing zero must not be counted in.
  if (address.sun_path[0] == '@') address.sun_path[0] = '\0';
  socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socketAddress.size());
  // A path name is sent with its terminating zero when there is room for it.
  if (socketAddress[0] == '/' && socketAddress.size() < sizeof(address.sun_path)) ++length;

  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return support::Error::Format("notify socket: {}", std::system_category().message(errno));
  ssize_t sent;
  do {
    sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                    reinterpret_cast<const sockaddr*>(&address), length);
  } while (sent < 0 && errno == EINTR);
  // Saved first because close may overwrite errno.
  const int sendErrno = errno;
  ::close(fd);
  if (sent < 0)
    return support::Error::Format("notify: {}", std::system_category().message(sendErrno));
  return support::Error();
}

}  // namespace watch
