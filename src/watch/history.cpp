#include "watch/history.h"

#include <utility>

namespace watch {

void History::Add(Transition transition) {
  support::MutexLock lock(mutex_);
  if (entries_.size() == kCapacity) entries_.pop_front();
  entries_.push_back(std::move(transition));
}

std::vector<Transition> History::Read() const {
  support::MutexLock lock(mutex_);
  return {entries_.begin(), entries_.end()};
}

}  // namespace watch
