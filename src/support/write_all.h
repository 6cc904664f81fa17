#pragma once
// Writes a whole buffer to a file descriptor.
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string_view>

namespace support {

// Writes all of data to fd, going on after partial writes and interruptions. Returns 0, or the
// errno of the write that failed. *written, when given, grows by every byte written, also when a
// later write fails.
inline int WriteAll(int fd, std::string_view data, int64_t* written = nullptr) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (written != nullptr) *written += n;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace support
