#pragma once
// A start-up stop: the text as one line on stderr, then exit status 2. Tasks already started end
// with the process.
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "support/write_all.h"

namespace support {

[[noreturn]] inline void StartupStop(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  (void)WriteAll(STDERR_FILENO, line);
  std::_Exit(2);
}

}  // namespace support
