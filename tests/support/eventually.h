#pragma once
// Waiting in tests for what another thread or process does.
#include <chrono>
#include <thread>

namespace support {

// Polls until `done` holds (false after 10 seconds).
template <typename F>
bool Eventually(F done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

}  // namespace support
