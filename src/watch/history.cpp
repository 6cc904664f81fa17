/*
 * Keeps the latest transitions under a mutex, dropping the oldest when full, and hands readers a
 * copy.
 */
#include "watch/history.h"

#include <utility>

namespace watch {

void History::Add(Transition transition) {
  support::MutexLock lock(mutex);
  if (entries.size() == kCapacity) entries.pop_front();
  entries.push_back(std::move(transition));
}

std::vector<Transition> History::Read() const {
  support::MutexLock lock(mutex);
  return {entries.begin(), entries.end()};
}

}  // namespace watch
