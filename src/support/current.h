#pragma once
// One value that a reload replaces whole, read from any thread. A reader takes a shared_ptr and
// keeps what it took for as long as it needs it (a connection keeps the TLS context it was
// accepted with); the next reader gets the new value.
#include <memory>
#include <utility>

#include "support/mutex.h"

namespace support {

template <typename T>
class Current {
 public:
  explicit Current(std::shared_ptr<const T> initial) : value(std::move(initial)) {}
  Current(const Current&) = delete;
  Current& operator=(const Current&) = delete;

  std::shared_ptr<const T> Get() const {
    MutexLock lock(mutex);
    return value;
  }
  void Set(std::shared_ptr<const T> next) {
    MutexLock lock(mutex);
    // The old value goes with `next`, after the lock is released.
    value.swap(next);
  }

 private:
  mutable Mutex mutex;
  std::shared_ptr<const T> value GUARDED_BY(mutex);
};

}  // namespace support
