#pragma once
// The recent transitions of the watched train and chain, kept in memory and bounded: the ring
// closing, opening or becoming undetermined, the CPU alarm or fault going on or off, a device
// going offline or coming back, deliveries starting to fail or recovering, a reload of the TLS
// material taken or refused, a certificate coming within 30 or 7 days of its end or expiring.
#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <vector>

#include "support/mutex.h"

namespace watch {

struct Transition {
  std::chrono::system_clock::time_point at;
  std::string kind;  // "ring", "cpu", "device", "delivery", "reload" or "certificate"
  std::string text;
  friend bool operator==(const Transition&, const Transition&) = default;
};

// The last kCapacity transitions, oldest first. Safe to use from any thread.
class History {
 public:
  static constexpr std::size_t kCapacity = 100;

  void Add(Transition transition);
  std::vector<Transition> Read() const;

 private:
  mutable support::Mutex mutex;
  std::deque<Transition> entries GUARDED_BY(mutex);
};

}  // namespace watch
