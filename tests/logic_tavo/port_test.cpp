// Port CRC alignment and port drops: the two summing instances.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "../support/cycle_modes.h"
#include "logging/capture.h"
#include "logic_generic/logic_controller.h"
#include "logic_tavo/port_alignment.h"
#include "logic_tavo/port_drop.h"
#include "logic_tavo/switch_counters.h"
#include "test_support.h"

namespace logic_tavo {
namespace {

using logging::Level;
using testing::NewStore;
using testing::Stored;

struct Property {
  std::string name;
  std::string value;
};

// Writes the properties in list order, so a name given again in a later call replaces the stored
// value. The tests use this to change one counter between cycles. The return type is void because
// gtest's fatal assertions need that.
void Fill(device_status_store::DeviceStatusStore& store, const std::string& device,
          const std::vector<Property>& properties) {
  for (const auto& p : properties)
    ASSERT_OK(store.SetDeviceProperty(device, p.name, p.value, true));
}

// Counts the entries whose level compares less than or equal to Level::Error, so the result
// depends on the order of the enumerators. It looks at every captured entry, not just those of one
// calculation.
std::size_t ErrorCount(const logging::Capture& capture) {
  std::size_t n = 0;
  for (const auto& e : capture.Entries()) n += e.level <= Level::Error;
  return n;
}

// Cycles through the calculation procedure, in the mode of the test's instance: kept, a cycle
// after the first looks only at the counters that changed.
class PortAlignmentCycle : public ::testing::TestWithParam<support::CycleMode> {};
class PortDropCycle : public ::testing::TestWithParam<support::CycleMode> {};
// Parameters are bound to one fixture class, which is why each calculation has its own. The prefix
// BothModes can then serve both suites.
INSTANTIATE_TEST_SUITE_P(BothModes, PortAlignmentCycle, ::testing::ValuesIn(support::kCycleModes),
                         support::CycleModeName);
INSTANTIATE_TEST_SUITE_P(BothModes, PortDropCycle, ::testing::ValuesIn(support::kCycleModes),
                         support::CycleModeName);

// Expected totals: 2 + 5 + 1 = 8 for COCE_IGES2M3 and -3 + 1 = -2 for COCE_ICES1. A switch without
// counters still gets a total of "0", while a device that is no switch gets none. The family text
// may stand anywhere in the device name, as xCOCE_ICES shows.
TEST_P(PortAlignmentCycle, SumsCRCCountersPerDevice) {
  logging::Capture capture;
  auto store = NewStore();
  Fill(*store, "COCE_IGES2M3",
       {{"PortCRCAlignment.1", "2"},
        {"PortCRCAlignment.2", "5"},
        {"xPortCRCAlignment.3", "1"},   // further text before the base counts
        {"portcrcalignment.4", "100"},  // other letter case does not
        {"PortCRCAlignment", "1000"},   // a total of an earlier cycle does not
        {"PortRxDrops.1", "100"}});
  Fill(*store, "COCE_ICES1", {{"PortCRCAlignment.1", "-3"}, {"PortCRCAlignment.2", "+1"}});
  Fill(*store, "COCE_IGES1M1", {{"RingStatus", "2"}});
  Fill(*store, "xCOCE_ICES",
       {{"PortCRCAlignment.1", "9223372036854775807"},
        {"PortCRCAlignment.2", "1"}});                      // wraps around
  Fill(*store, "COCE_IVG", {{"PortCRCAlignment.1", "4"}});  // not a switch

  PortAlignment instance;
  EXPECT_EQ(instance.GetName(), "Port Alignment");
  // The total is stored on the same device as its counters, under the base name without the dot.
  // If it were summed as well, COCE_IGES2M3 would show 16 instead of 8 after the second cycle.
  for (int cycle = 0; cycle < 2; ++cycle) {  // the second cycle gives the same totals
    logic_generic::performCalculationETL(instance, *store, GetParam());
    EXPECT_EQ(Stored(*store, "COCE_IGES2M3", "PortCRCAlignment"), "8");
    EXPECT_EQ(Stored(*store, "COCE_ICES1", "PortCRCAlignment"), "-2");
    EXPECT_EQ(Stored(*store, "COCE_IGES1M1", "PortCRCAlignment"), "0");
    EXPECT_EQ(Stored(*store, "xCOCE_ICES", "PortCRCAlignment"), "-9223372036854775808");
    EXPECT_EQ(Stored(*store, "COCE_IVG", "PortCRCAlignment"), "<absent>");
  }
  EXPECT_EQ(ErrorCount(capture), 0u);
}

TEST_P(PortAlignmentCycle, OneUnreadableValueFailsTheWholeCycle) {
  logging::Capture capture;
  auto store = NewStore();
  PortAlignment instance;
  const support::CycleMode mode = GetParam();
  logic_generic::performCalculationETL(instance, *store, mode);  // empty store: nothing, no error
  EXPECT_TRUE(store->ListAllProperties().empty());
  EXPECT_EQ(ErrorCount(capture), 0u);

  Fill(*store, "COCE_IGES1M1", {{"PortCRCAlignment.1", "1"}, {"PortCRCAlignment.2", "4"}});
  Fill(*store, "COCE_ICES2", {{"PortCRCAlignment.1", "2"}});
  // This cycle must succeed first: it stores 1 + 4 = 5 and 2, the values that the failing cycle is
  // later checked against.
  logic_generic::performCalculationETL(instance, *store, mode);
  Fill(*store, "COCE_IGES1M1", {{"PortCRCAlignment.1", "10"}});
  Fill(*store, "COCE_ICES2", {{"PortCRCAlignment.1", "abc"}});
  logic_generic::performCalculationETL(instance, *store, mode);
  // COCE_IGES1M1 is readable and would now total 10 + 4 = 14, but the bad value on the other
  // device holds back its result too.
  EXPECT_EQ(Stored(*store, "COCE_IGES1M1", "PortCRCAlignment"), "5");
  EXPECT_EQ(Stored(*store, "COCE_ICES2", "PortCRCAlignment"), "2");
  const auto errors =
      capture.Find("Failed to calculate required device properties for Port Alignment");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].error, "parsing \"abc\": invalid syntax");

  // Once the value reads again, the totals hold the counters as they are now, the change that
  // came with the failed cycle included.
  Fill(*store, "COCE_ICES2", {{"PortCRCAlignment.1", "3"}});
  // Only COCE_ICES2 was written since the failed cycle. The "10" on COCE_IGES1M1 must still be
  // picked up, so a cycle that keeps state may not treat a change as handled when the calculation
  // failed. Losing it would leave 5 instead of 14.
  logic_generic::performCalculationETL(instance, *store, mode);
  EXPECT_EQ(Stored(*store, "COCE_IGES1M1", "PortCRCAlignment"), "14");
  EXPECT_EQ(Stored(*store, "COCE_ICES2", "PortCRCAlignment"), "3");
  EXPECT_EQ(ErrorCount(capture), 1u);
}

// The device name is returned even when no property matches. A match needs the dot of the base, so
// PortCRCAlignment7 is passed over, and the flag stored with a property does not keep it out.
TEST(PortAlignmentTest, ExtractPortAlignmentFromDevice) {
  device_status_store::Device device = device_status_store::NewDevice("COCE_ICES1");
  EXPECT_EQ(extractPortAlignmentFromDevice(device), (logic_generic::TempDevice{"COCE_ICES1", {}}));
  device.SetProperty("PortCRCAlignment.7", {"3", false});
  device.SetProperty("PortCRCAlignment7", {"4", true});
  EXPECT_EQ(extractPortAlignmentFromDevice(device),
            (logic_generic::TempDevice{"COCE_ICES1", {{"PortCRCAlignment.7", "3"}}}));
}

TEST_P(PortDropCycle, FamilyRules) {
  const auto instance = NewPortDrop();
  EXPECT_EQ(instance->GetName(), "Port Drop");
  struct Case {
    std::string device;
    std::vector<Property> properties;
    std::string outputName;
    std::string total;
  };
  // A name containing COCE_IGES sums the receive drops and "PortDrops." into PortDrops; the
  // COCE_ICES devices sum receive and transmit drops into PortRxTxDrops. With both texts in the
  // name, COCE_IGES decides, so that row gives 5 and ignores the transmit 4. A stored total has no
  // dot and is not summed, hence 0 for COCE_ICES6. The last row wraps: the smallest signed 64-bit
  // value minus 1 becomes the largest.
  const std::vector<Case> cases = {
      {"COCE_IGES1M1",
       {{"PortRxDrops.1", "3"},
        {"PortRxDrops.2", "4"},
        {"PortDrops.1", "5"},
        {"PortTxDrops.1", "100"}},  // transmit drops do not count on COCE_IGES
       "PortDrops",
       "12"},
      {"COCE_ICES3",
       {{"PortRxDrops.1", "3"},
        {"PortTxDrops.1", "4"},
        {"PortDrops.1", "5"}},  // "PortDrops." does not count on COCE_ICES
       "PortRxTxDrops",
       "7"},
      {"COCE_ICES_COCE_IGES", {{"PortDrops.1", "5"}, {"PortTxDrops.1", "4"}}, "PortDrops", "5"},
      {"xCOCE_IGES2", {{"SwitchPortDrops.1", "2"}, {"RxPortRxDrops.1", "3"}}, "PortDrops", "5"},
      {"COCE_IGES3", {{"PortDrops.1", "-2"}, {"PortRxDrops.1", "1"}}, "PortDrops", "-1"},
      {"COCE_ICES4", {{"PortRxDrops.1", "+5"}, {"PortTxDrops.1", "-0"}}, "PortRxTxDrops", "5"},
      {"COCE_IGES5", {{"RingStatus", "1"}}, "PortDrops", "0"},
      {"COCE_ICES6", {{"PortDrops", "99"}, {"PortRxTxDrops", "99"}}, "PortRxTxDrops", "0"},
      {"COCE_IGES7", {{"PortDrops", "99"}, {"PortDrops.3", "1"}}, "PortDrops", "1"},
      {"COCE_ICES8",
       {{"PortRxDrops.1", "-9223372036854775808"}, {"PortTxDrops.1", "-1"}},
       "PortRxTxDrops",
       "9223372036854775807"},
  };
  logging::Capture capture;
  auto store = NewStore();
  // All devices share one store, so a single cycle has to apply the right rule to each of them
  // side by side.
  for (const Case& c : cases) Fill(*store, c.device, c.properties);
  Fill(*store, "COCE_IVG", {{"PortDrops.1", "1"}});
  for (int cycle = 0; cycle < 2; ++cycle) {  // stored totals are not summed again
    logic_generic::performCalculationETL(*instance, *store, GetParam());
    for (const Case& c : cases) {
      EXPECT_EQ(Stored(*store, c.device, c.outputName), c.total) << c.device;
      const std::string other = c.outputName == "PortDrops" ? "PortRxTxDrops" : "PortDrops";
      // These two devices are filled with totals in advance. For COCE_ICES6 that includes
      // PortDrops, the output name of the other family, so its absence cannot be expected.
      if (c.device != "COCE_ICES6" && c.device != "COCE_IGES7") {
        EXPECT_EQ(Stored(*store, c.device, other), "<absent>") << c.device;
      }
    }
  }
  EXPECT_EQ(Stored(*store, "COCE_IVG", "PortDrops"), "<absent>");
  EXPECT_EQ(ErrorCount(capture), 0u);
}

TEST_P(PortDropCycle, UnreadableValueFailsTheWholeCycle) {
  const auto instance = NewPortDrop();
  // Each text gets its own store and capture, so exactly one error can be expected per round. The
  // instance is shared by all rounds, so nothing it holds from an earlier store may show up in the
  // next one.
  for (const char* bad : {" 5", "5.0", "0x5", "", "1,000", "99999999999999999999"}) {
    SCOPED_TRACE(bad);
    logging::Capture capture;
    auto store = NewStore();
    Fill(*store, "COCE_IGES1M1", {{"PortDrops.1", "1"}});
    Fill(*store, "COCE_ICES1", {{"PortTxDrops.1", "2"}});
    logic_generic::performCalculationETL(*instance, *store, GetParam());
    // The good counter changes together with the bad one. PortDrops staying at "1" instead of "5"
    // shows that no device's result is stored once one value fails.
    Fill(*store, "COCE_IGES1M1", {{"PortDrops.1", "5"}});
    Fill(*store, "COCE_ICES1", {{"PortTxDrops.1", bad}});
    logic_generic::performCalculationETL(*instance, *store, GetParam());
    EXPECT_EQ(Stored(*store, "COCE_IGES1M1", "PortDrops"), "1");
    EXPECT_EQ(Stored(*store, "COCE_ICES1", "PortRxTxDrops"), "2");
    const auto errors =
        capture.Find("Failed to calculate required device properties for Port Drop");
    ASSERT_EQ(errors.size(), 1u);
    // Just the start of the message is compared, because the reason varies: the twenty nines are
    // well-formed digits that exceed 64 bits, while texts such as "5.0" are not integers at all.
    EXPECT_THAT(errors[0].error, ::testing::StartsWith("parsing \"" + std::string(bad) + "\": "));
  }
}

TEST(PortDropTest, InternalSteps) {
  const auto instance = NewPortDrop();
  EXPECT_THAT(instance->gatherPropertyBasesToExtract("COCE_IGES1M1"),
              ::testing::ElementsAre("PortRxDrops.", "PortDrops."));
  EXPECT_THAT(instance->gatherPropertyBasesToExtract("COCE_ICES1"),
              ::testing::ElementsAre("PortRxDrops.", "PortTxDrops."));
  // The choice is a case-sensitive search for COCE_IGES anywhere in the name. Whatever lacks it
  // gets PortRxTxDrops, including "coce_iges1", so this function does not itself check that the
  // device is a switch.
  EXPECT_EQ(instance->getPortDropsPropertyNameFromDevice("aCOCE_IGESb"), "PortDrops");
  EXPECT_EQ(instance->getPortDropsPropertyNameFromDevice("COCE_ICES"), "PortRxTxDrops");
  EXPECT_EQ(instance->getPortDropsPropertyNameFromDevice("coce_iges1"), "PortRxTxDrops");

  const std::vector<std::string> bases = {"PortRxDrops.", "PortDrops."};
  // One matching base is enough, and it may stand anywhere in the name, even at its very end. The
  // dot belongs to the base, which is what keeps the total "PortDrops" apart from the counter
  // "PortDrops.1".
  EXPECT_TRUE(propertyHasCorrectBase("PortDrops.1", bases));
  EXPECT_TRUE(propertyHasCorrectBase("xPortRxDrops.", bases));
  EXPECT_FALSE(propertyHasCorrectBase("PortDrops", bases));
  EXPECT_FALSE(propertyHasCorrectBase("portdrops.1", bases));
  EXPECT_FALSE(propertyHasCorrectBase("PortTxDrops.1", bases));

  device_status_store::Device device = device_status_store::NewDevice("COCE_ICES1");
  EXPECT_EQ(instance->extractPropertiesForDevice(device),
            (logic_generic::TempDevice{"COCE_ICES1", {}}));
  device.SetProperty("PortTxDrops.2", {"7", false});
  device.SetProperty("PortDrops.2", {"8", true});
  EXPECT_EQ(instance->extractPropertiesForDevice(device),
            (logic_generic::TempDevice{"COCE_ICES1", {{"PortTxDrops.2", "7"}}}));
}

// containsBase looks only at the dots of a name; it must agree with a plain substring search.
TEST(ContainsBaseTest, AgreesWithPlainSearch) {
  // The last two bases do not end in a dot, so looking at dots alone cannot answer for them. The
  // empty base is found in every name, the empty name included, since std::string::find returns 0
  // for it.
  const std::vector<std::string> bases = {
      "PortDrops.", "PortRxDrops.", "PortCRCAlignment.", "s.", ".", "PortDrops", ""};
  const std::vector<std::string> names = {
      "PortDrops.1",           // at the start
      "SwitchPortDrops.1",     // in the middle
      "xPortDrops.",           // at the very end
      "PortDrops.PortDrops.",  // twice
      "a.b.PortDrops.7",       // after other dots
      "PortDrops1",            // the dot missing
      "PortDrops",             // the base without its dot
      "portdrops.1",           // other letter case
      "PortDROPS.1",
      "Port.Drops.1",  // split across a dot
      "PortDrop.s.1",
      "ortDrops.1",  // too short before the dot
      "PortDrops..1",
      "PortRxDrops.3",
      "PortTxDrops.3",
      "RxPortRxDrops.1",
      "PortCRCAlignment.12",
      "PortCRCAlignment12",
      "xPortCRCAlignment.",
      ".",
      "..",
      "",
      "s",
  };
  for (const std::string& base : bases) {
    for (const std::string& name : names) {
      EXPECT_EQ(containsBase(name, base), name.find(base) != std::string::npos)
          << "name \"" << name << "\", base \"" << base << "\"";
    }
  }
  // Every name of up to 7 characters over a small alphabet, against bases that overlap
  // themselves and each other.
  const std::string alphabet = "ab.";
  // The list grows while it is walked: each name is extended by every letter, so names appear in
  // order of length and the loop can stop at the first one of length 7. That makes 1 + 3 + 9 + ...
  // + 2187 = 3280 names. Access is by index because push_back may move the elements.
  std::vector<std::string> all = {""};
  for (std::size_t i = 0; i < all.size() && all[i].size() < 7; ++i) {
    for (char c : alphabet) all.push_back(all[i] + c);
  }
  // A dot that does not complete the base must not end the search. In "b.a.a." the base "a.a."
  // fails at the first two dots and matches at the third.
  for (const std::string base : {"a.", "ab.", "aa.", "a.a.", ".", "..", "b.a."}) {
    for (const std::string& name : all) {
      // Fatal, unlike the check above, so one disagreement ends the test instead of filling the
      // output with thousands of similar lines.
      ASSERT_EQ(containsBase(name, base), name.find(base) != std::string::npos)
          << "name \"" << name << "\", base \"" << base << "\"";
    }
  }
}

TEST_P(PortDropCycle, NoSwitchInTheStoreWritesNothing) {
  logging::Capture capture;
  auto store = NewStore();
  Fill(*store, "COCE_IVG", {{"PortDrops.1", "1"}});
  // A store without switches is a success with an empty list, not an error, unlike the CPU load
  // extraction, which refuses a store without its device.
  EXPECT_THAT(NewPortDrop()->ExtractRequiredProperties(*store),
              support::IsOkAndHolds(::testing::IsEmpty()));
  logic_generic::performCalculationETL(*NewPortDrop(), *store, GetParam());
  // The single property is the PortDrops.1 filled in above, so no total was added to a device
  // outside the two families.
  EXPECT_EQ(store->ListAllProperties().at("COCE_IVG").Properties.size(), 1u);
  EXPECT_EQ(ErrorCount(capture), 0u);
}

}  // namespace
}  // namespace logic_tavo
