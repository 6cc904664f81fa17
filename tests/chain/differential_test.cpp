// The chain that keeps its results against the chain that computes everything anew, on random
// sequences of messages. A failure prints the seed; DML_CHAIN_SEED=<seed> replays it.
#include "differential.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>

#include "device_status_store/in_memory_store.h"
#include "hal_tavo/cip_comm_message_generator.h"
#include "logging/logging.h"
#include "logic_generic/logic_controller.h"
#include "logic_tavo/port_drop.h"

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

// The log level does not change what the kept chain computes: with debug lines on for some
// messages, it gives the same results as from scratch (less the per-property debug lines).
TEST(KeptChain, SameWithDebugLinesOnForSomeMessages) { CompareFromSeeds(40, 80, true); }

// Kept results belong to the store they came from: the same instance and generator given a
// second store whose devices bear the same names must give that store's results, though its
// devices' revisions interleave with the first store's.
TEST(KeptChain, ResultsFollowTheStoreTheyAreGiven) {
  logging::InitLogger({"info", "panic", {}});
  const auto portDrop = logic_tavo::NewPortDrop();
  const auto generator =
      hal_tavo::NewCipCommMessageGenerator(DifferentialMap(), support::CycleMode::kKept);
  auto second = device_status_store::NewDeviceStatusStore(std::chrono::seconds(30));
  auto first = device_status_store::NewDeviceStatusStore(std::chrono::seconds(30));
  ASSERT_TRUE(second->SetDeviceProperty("COCE_IGES2M3", "PortDrops.1", "5", true).ok());
  ASSERT_TRUE(first->SetDeviceProperty("COCE_IGES2M3", "PortDrops.1", "7", true).ok());
  logic_generic::performCalculationETL(*portDrop, *first, support::CycleMode::kKept);
  (void)generator->TranslateAndGenerate(*first);

  ASSERT_TRUE(second->SetDeviceProperty("COCE_IGES2M3", "PortDrops.2", "1", true).ok());
  logic_generic::performCalculationETL(*portDrop, *second, support::CycleMode::kKept);
  const auto total = second->GetDevice("COCE_IGES2M3").value().GetPropertyByName("PortDrops");
  ASSERT_TRUE(total.ok());
  EXPECT_EQ(total.value().Value, "6");
  const hal_generic::Generation kept = generator->TranslateAndGenerate(*second);
  const hal_generic::Generation reference =
      hal_generic::translateAndGenerateFromScratch(*generator, *second);
  ASSERT_TRUE(kept.message.ok() && reference.message.ok());
  EXPECT_EQ(kept.message.value(), reference.message.value());
  EXPECT_EQ(kept.message.value()->Body(), R"({"COCE_IGES2M3_Drops":6})");
}

}  // namespace
}  // namespace chain_test
