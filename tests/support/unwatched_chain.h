#pragma once
// The chain for tests that do not look at what the stages count into it: one per test program,
// kept for the life of the process (a stage on a thread of its own may still count into it when
// a test has ended).
#include "watch/chain.h"

namespace support {

inline watch::Chain& UnwatchedChain() {
  static auto* const chain = new watch::Chain();
  return *chain;
}

}  // namespace support
