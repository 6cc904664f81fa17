#pragma once
// The chain's report about itself and the watchdog's probe of it. The stages count into the one
// watch::Chain the service has; the views read it; the watchdog asks whether every stage and the
// event loop are alive.
#include <functional>

#include "watch/chain.h"

namespace app {

class ChainStatus {
 public:
  ChainStatus() = default;
  ChainStatus(const ChainStatus&) = delete;
  ChainStatus& operator=(const ChainStatus&) = delete;

  // The stages' counters, histograms, clocks and the history (see watch/chain.h for which thread
  // may call what).
  watch::Chain& Chain() { return chain; }
  const watch::Chain& Chain() const { return chain; }

  // Posts a tick to the chain's event loop, for the watchdog to see that the loop runs; set
  // once before the chain's thread starts.
  void SetLoopProbe(std::function<void()> probe) { loopProbe = std::move(probe); }
  // For the watchdog (any one thread): probes the loop, then tells whether every stage of the
  // chain is alive; nullptr, or the first stage that is stuck.
  const watch::StageClock* StuckStage();

 private:
  watch::Chain chain;
  std::function<void()> loopProbe;
};

}  // namespace app
