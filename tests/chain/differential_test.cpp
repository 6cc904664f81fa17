// The chain that keeps its results against the chain that computes everything anew, on random
// sequences of messages. A failure prints the seed; DML_CHAIN_SEED=<seed> replays it.
#include "differential.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

#include "logging/logging.h"

namespace chain_test {
namespace {

uint32_t FirstSeed() {
  const char* fixed = std::getenv("DML_CHAIN_SEED");
  return fixed != nullptr ? static_cast<uint32_t>(std::strtoul(fixed, nullptr, 10))
                          : std::random_device()();
}

void CompareFromSeeds(int sequences, int messages, bool withDebug) {
  // The captures see every line; the console shows none of the thousands the sequences log.
  logging::InitLogger({"info", "panic", {}});
  const uint32_t first = FirstSeed();
  for (int s = 0; s < sequences; ++s) {
    const uint32_t seed = first + static_cast<uint32_t>(s);
    std::mt19937 random(seed);
    const Pick pick = [&random](uint32_t n) {
      return std::uniform_int_distribution<uint32_t>(0, n - 1)(random);
    };
    const std::string difference = CompareChains(pick, messages, withDebug);
    ASSERT_TRUE(difference.empty())
        << "seed " << seed << " (DML_CHAIN_SEED=" << seed << "), " << difference;
  }
}

TEST(KeptChain, SameStoreBodyAndLogLinesAsFromScratchAfterEveryMessage) {
  CompareFromSeeds(100, 80, false);
}

// With debug lines on for some messages, the kept results must still be right afterwards.
TEST(KeptChain, SameAfterMessagesWithDebugLines) { CompareFromSeeds(40, 80, true); }

}  // namespace
}  // namespace chain_test
