/*
 * Checks how a CPU load, held as text on device COCE_IVG, becomes the two flags CPULoadFault and
 * CPULoadAlarm. The plain tests call the calculation and the extraction directly, so thresholds,
 * parse errors and lookup errors are seen apart from each other. The parameterized test runs
 * extraction, calculation and storing together through performCalculationETL, once per cycle mode,
 * and reads the outcome back from the store. Its three cycles share one store and one instance, so
 * their order matters.
 */
#include "logic_tavo/cpu_load_fault.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../support/cycle_modes.h"
#include "logging/capture.h"
#include "logic_generic/logic_controller.h"
#include "test_support.h"

namespace logic_tavo {
namespace {

using logic_generic::TempDevice;
using logic_generic::TempProperty;
using testing::NewStore;
using testing::Stored;

TEST(CPULoadFaultTest, Thresholds) {
  struct Case {
    const char* load;
    const char* fault;
    const char* alarm;
  };
  // The alarm starts above 100 and the fault at 300, so the rows sit on both sides of each limit:
  // 100 gives neither, 101 the alarm alone, 300 both. A leading sign is accepted, and the last row
  // is the largest signed 64-bit value.
  const Case cases[] = {
      {"-5", "false", "false"},  {"0", "false", "false"},
      {"100", "false", "false"}, {"101", "false", "true"},
      {"+150", "false", "true"}, {"299", "false", "true"},
      {"300", "true", "true"},   {"9223372036854775807", "true", "true"},
  };
  CPULoadFault instance;
  EXPECT_EQ(instance.GetName(), "CPU Load Fault");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.load);
    EXPECT_THAT(
        instance.CalculateNewProperties({{"COCE_IVG", {{"CPUPercentAverage5Min", c.load}}}}),
        support::IsOkAndHolds(::testing::ElementsAre(
            TempDevice{"COCE_IVG", {{"CPULoadFault", c.fault}, {"CPULoadAlarm", c.alarm}}})));
  }
}

TEST(CPULoadFaultTest, UnreadableLoadIsAParseErrorQuotingTheText) {
  CPULoadFault instance;
  const std::pair<const char*, const char*> cases[] = {
      {"150.5", "parsing \"150.5\": invalid syntax"},
      {" 150", "parsing \" 150\": invalid syntax"},
      {"150 ", "parsing \"150 \": invalid syntax"},
      {"abc", "parsing \"abc\": invalid syntax"},
      {"", "parsing \"\": invalid syntax"},
      {"9223372036854775808", "parsing \"9223372036854775808\": value out of range"},
  };
  // The message quotes the text exactly, blanks included, as nothing is trimmed before parsing.
  // The last row is one above the signed 64-bit maximum: its digits are well formed, so the reason
  // is the range and not the syntax.
  for (const auto& [load, message] : cases) {
    const support::Result<std::vector<TempDevice>> result =
        instance.CalculateNewProperties({{"COCE_IVG", {{"CPUPercentAverage5Min", load}}}});
    EXPECT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), message);
  }
  // Input without a value is refused, not read out of bounds.
  EXPECT_FALSE(instance.CalculateNewProperties({}).ok());
  EXPECT_FALSE(instance.CalculateNewProperties({{"COCE_IVG", {}}}).ok());
}

TEST(CPULoadFaultTest, ExtractionReadsTheLoadOfCOCE_IVG) {
  auto store = NewStore();
  CPULoadFault instance;
  EXPECT_EQ(instance.ExtractRequiredProperties(*store).error().message(),
            "device COCE_IVG not present");
  ASSERT_OK(store->SetDeviceProperty("COCE_IVG", "Ringstatus", "1", true));
  EXPECT_EQ(instance.ExtractRequiredProperties(*store).error().message(),
            "device property CPUPercentAverage5Min not present");
  // The flag is false here and true in the write before, yet the value is extracted. The result
  // holds the load alone, without the Ringstatus stored on the same device.
  ASSERT_OK(store->SetDeviceProperty("COCE_IVG", "CPUPercentAverage5Min", "250", false));
  EXPECT_THAT(instance.ExtractRequiredProperties(*store),
              support::IsOkAndHolds(::testing::ElementsAre(
                  TempDevice{"COCE_IVG", {{"CPUPercentAverage5Min", "250"}}})));
}

// Through the calculation procedure, in both modes: a failing cycle leaves the earlier results in
// place.
class CPULoadFaultCycle : public ::testing::TestWithParam<support::CycleMode> {};
INSTANTIATE_TEST_SUITE_P(BothModes, CPULoadFaultCycle, ::testing::ValuesIn(support::kCycleModes),
                         support::CycleModeName);

TEST_P(CPULoadFaultCycle, FailedCycleKeepsEarlierResults) {
  logging::Capture capture;
  auto store = NewStore();
  CPULoadFault instance;
  ASSERT_OK(store->SetDeviceProperty("COCE_IVG", "CPUPercentAverage5Min", "350", true));
  logic_generic::performCalculationETL(instance, *store, GetParam());
  EXPECT_EQ(Stored(*store, "COCE_IVG", "CPULoadFault"), "true");
  EXPECT_EQ(Stored(*store, "COCE_IVG", "CPULoadAlarm"), "true");

  // Read as a floating-point number, "1e2" would be 100 and clear both flags. The fault staying
  // "true" therefore shows that the failed cycle wrote nothing.
  ASSERT_OK(store->SetDeviceProperty("COCE_IVG", "CPUPercentAverage5Min", "1e2", true));
  logic_generic::performCalculationETL(instance, *store, GetParam());
  EXPECT_EQ(Stored(*store, "COCE_IVG", "CPULoadFault"), "true");
  const auto entries =
      capture.Find("Failed to calculate required device properties for CPU Load Fault");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].error, "parsing \"1e2\": invalid syntax");

  // A readable value after the failure must take effect again: 120 is below 300 but above 100, so
  // the fault clears and the alarm remains.
  ASSERT_OK(store->SetDeviceProperty("COCE_IVG", "CPUPercentAverage5Min", "120", true));
  logic_generic::performCalculationETL(instance, *store, GetParam());
  EXPECT_EQ(Stored(*store, "COCE_IVG", "CPULoadFault"), "false");
  EXPECT_EQ(Stored(*store, "COCE_IVG", "CPULoadAlarm"), "true");
}

}  // namespace
}  // namespace logic_tavo
