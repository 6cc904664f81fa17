#include "app/chain_status.h"

#include <chrono>

namespace app {

const watch::StageClock* ChainStatus::StuckStage() {
  const auto now = std::chrono::steady_clock::now();
  const watch::StageClock* stuck = chain.StuckStage(now);
  // A tick already on its way is not sent again: the loop is stuck when it stays unanswered.
  if (loopProbe && !chain.loop.Busy()) {
    chain.loop.Begin();
    loopProbe();
  }
  return stuck;
}

}  // namespace app
