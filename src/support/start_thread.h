#pragma once
// Starting a thread without the exception std::thread throws when the system has none to give.
#include <functional>
#include <system_error>
#include <thread>
#include <utility>

#include "support/error.h"

namespace support {

// Runs fn on a detached thread of its own; an error naming the reason when it cannot start.
inline Error StartDetachedThread(std::function<void()> fn) {
  try {
    std::thread(std::move(fn)).detach();
  } catch (const std::system_error& e) {
    return Error::Format("cannot start a thread: {}", e.what());
  }
  return Error();
}

}  // namespace support
