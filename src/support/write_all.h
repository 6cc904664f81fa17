#pragma once
// Writes a whole buffer to a file descriptor.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "support/error.h"

namespace support {

// A call that writes as write(2) does: the bytes taken, or -1 with errno set.
using WriteCall = std::function<ssize_t(int fd, const void* data, std::size_t size)>;

// Writes all of data to fd, going on after partial writes and after interruptions (EINTR).
// Fails with the system's text for the errno of the write that failed ("Bad file descriptor"),
// or with "short write" when a write takes no byte of a non-empty rest. *written, when given,
// grows by every byte written, also when a later write fails. write, when given, stands in for
// write(2) (tests make a file fail with it).
Error WriteAll(int fd, std::string_view data, int64_t* written = nullptr,
               const WriteCall& write = {});

}  // namespace support
