/*
 * Repeats a write until the buffer is empty, dropping the bytes taken each time.
 */
#include "support/write_all.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace support {

Error WriteAll(int fd, std::string_view data, int64_t* written, const WriteCall& write) {
  while (!data.empty()) {
    const ssize_t n =
        write ? write(fd, data.data(), data.size()) : ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(std::system_category().message(errno));
    }
    // Ends the loop, which would otherwise spin on a descriptor that takes nothing.
    if (n == 0) return Error("short write");
    if (written != nullptr) *written += n;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Error();
}

}  // namespace support
