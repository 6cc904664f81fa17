#pragma once
// Writes a whole buffer to a file descriptor.
#include <cstdint>
#include <string_view>

#include "support/error.h"

namespace support {

// Writes all of data to fd, going on after partial writes and after interruptions (EINTR).
// Fails with the system's text for the errno of the write that failed ("Bad file descriptor"),
// or with "short write" when a write takes no byte of a non-empty rest. *written, when given,
// grows by every byte written, also when a later write fails.
Error WriteAll(int fd, std::string_view data, int64_t* written = nullptr);

}  // namespace support
