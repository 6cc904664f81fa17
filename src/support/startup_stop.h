#pragma once
// A start-up stop: the text as one line on stderr, then exit status 2. Tasks already started end
// with the process.
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace support {

[[noreturn]] inline void StartupStop(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  std::_Exit(2);
}

}  // namespace support
