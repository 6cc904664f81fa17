#include "logic_tavo/ring_status.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "../support/cycle_modes.h"
#include "logging/capture.h"
#include "logic_generic/logic_controller.h"
#include "test_support.h"

namespace logic_tavo {

// gtest finds this function by argument-dependent lookup, so it stands in the namespace of
// RingProperties and outside the unnamed one. Without it, a failed comparison would not print the
// three fields in this readable form.
void PrintTo(const RingProperties& p, std::ostream* os) {
  *os << "{\"" << p.ringStatus << "\", \"" << p.ringOpened1 << "\", \"" << p.ringOpened2 << "\"}";
}

namespace {

using logic_generic::TempDevice;
using testing::NewStore;
using testing::Stored;

// Stored gives "<absent>" for a property that was never written, so an expected empty opening
// means that an empty string was really stored.
RingProperties StoredRing(const device_status_store::DeviceStatusStore& store) {
  return {Stored(store, "COCE_IVG", "Ringstatus"), Stored(store, "COCE_IVG", "RingOpened.1"),
          Stored(store, "COCE_IVG", "RingOpened.2")};
}

TEST(RingStatusTest, Geometries) {
  const auto fiveCar = NewRingStatus(true);
  const auto other = NewRingStatus(false);
  EXPECT_EQ(fiveCar->GetName(), "Ring Status");
  ASSERT_EQ(fiveCar->Geometry().size(), 15u);
  ASSERT_EQ(other->Geometry().size(), 24u);
  // Order matters as much as membership, because openings are named by neighbouring positions.
  // Both lists start with the same device but continue differently: COCE_IGES1M3 is second in one
  // and last in the other.
  EXPECT_EQ(fiveCar->Geometry().front(), "COCE_IGES2M3");
  EXPECT_EQ(fiveCar->Geometry()[1], "COCE_IGES1M3");
  EXPECT_EQ(fiveCar->Geometry().back(), "COCE_IGES3M3");
  EXPECT_EQ(other->Geometry().front(), "COCE_IGES2M3");
  EXPECT_EQ(other->Geometry()[1], "COCE_IGES3M3");
  EXPECT_EQ(other->Geometry().back(), "COCE_IGES1M3");
  // Each device appears once.
  for (const auto& g : {fiveCar->Geometry(), other->Geometry()}) {
    EXPECT_EQ(std::set<std::string>(g.begin(), g.end()).size(), g.size());
  }
}

struct RingCase {
  const char* label;
  std::vector<int> ones;  // positions reporting "1"; -1 stands for N-1
  const char* invalid;    // a value reported at position 2 instead, or nullptr
  // Expected: "Ringstatus", then the positions named by RingOpened.1/.2 (-1 = N-1, -2 = empty).
  const char* status;
  int opened1;
  int opened2;
};

// A lone "1" counts at three places: position 0 gives status "1", position 1 an opening between 0
// and 1, and the last position an opening between the last and the first. Two reports must be at
// adjacent positions, such as 6 and 7. First and last together do not count as adjacent. A value
// other than "1" or "2" overrides the rest: {1} alone gives "2", but with a "3" at position 2 it
// gives "0".
const RingCase kRingCases[] = {
    {"all report 2", {}, nullptr, "0", -2, -2},
    {"row 2: only position 0", {0}, nullptr, "1", -2, -2},
    {"row 3: only position 1", {1}, nullptr, "2", 0, 1},
    {"row 5: positions 0 and 1", {0, 1}, nullptr, "2", 0, 1},
    {"row 4: only the last", {-1}, nullptr, "2", -1, 0},
    {"row 6: first and last are no pair", {0, -1}, nullptr, "0", -2, -2},
    {"row 5: positions 6 and 7", {6, 7}, nullptr, "2", 6, 7},
    {"row 6: positions 6 and 8", {6, 8}, nullptr, "0", -2, -2},
    {"row 6: a lone middle position", {5}, nullptr, "0", -2, -2},
    {"row 6: three positions", {3, 4, 5}, nullptr, "0", -2, -2},
    {"row 1: value 3", {1}, "3", "0", -2, -2},
    {"row 1: value 11", {1}, "11", "0", -2, -2},
    {"row 1: value ' 1'", {1}, " 1", "0", -2, -2},
    {"row 1: empty value", {1}, "", "0", -2, -2},
    {"row 1: value 0", {}, "0", "0", -2, -2},
};

// Every case on both geometries, through the store and the calculation procedure in both modes.
TEST(RingStatusTest, CaseTable) {
  for (const support::CycleMode mode : support::kCycleModes) {
    for (const bool is5Car : {true, false}) {
      const auto instance = NewRingStatus(is5Car);
      const std::vector<std::string>& g = instance->Geometry();
      const int n = static_cast<int>(g.size());
      // Turns the markers of the table into names, so the same rows fit both lists: -1 is position
      // 14 of 15 or 23 of 24, and -2 becomes the empty string.
      auto name = [&](int position) {
        return position == -2 ? std::string() : g[position == -1 ? n - 1 : position];
      };
      for (const RingCase& c : kRingCases) {
        SCOPED_TRACE(std::string(c.label) + (is5Car ? " (15 devices, " : " (24 devices, ") +
                     ::testing::PrintToString(mode) + ")");
        auto store = NewStore();
        // Every device gets a value first, since the extraction fails if one of them has none. The
        // writes that follow replace single values of this base state.
        for (const std::string& device : g) {
          ASSERT_OK(store->SetDeviceProperty(device, "RingStatus", "2", true));
        }
        for (int p : c.ones) {
          ASSERT_OK(store->SetDeviceProperty(name(p), "RingStatus", "1", true));
        }
        if (c.invalid) {
          // No row with an invalid value also lists position 2 among its ones, so this write never
          // replaces a "1".
          ASSERT_OK(store->SetDeviceProperty(g[2], "RingStatus", c.invalid, true));
        }
        // The store is new for each row while the instance stays, so a result must come from the
        // present store and not from the row before.
        logic_generic::performCalculationETL(*instance, *store, mode);
        EXPECT_EQ(StoredRing(*store), (RingProperties{c.status, name(c.opened1), name(c.opened2)}));
      }
    }
  }
}

TEST(RingStatusTest, OpeningNamesOfRows3And4) {
  struct Case {
    bool is5Car;
    int position;
    RingProperties expected;
  };
  // The names are written out instead of being taken from Geometry(), so a wrong order in the list
  // itself would show up here. Positions 14 and 23 are the last ones, where the opening runs from
  // the end of the list back to its first device.
  const Case cases[] = {
      {true, 1, {"2", "COCE_IGES2M3", "COCE_IGES1M3"}},
      {true, 14, {"2", "COCE_IGES3M3", "COCE_IGES2M3"}},
      {false, 1, {"2", "COCE_IGES2M3", "COCE_IGES3M3"}},
      {false, 23, {"2", "COCE_IGES1M3", "COCE_IGES2M3"}},
  };
  for (const Case& c : cases) {
    const auto instance = NewRingStatus(c.is5Car);
    const auto& g = instance->Geometry();
    std::vector<TempDevice> input;
    for (std::size_t i = 0; i < g.size(); ++i) {
      input.push_back({g[i], {{"RingStatus", static_cast<int>(i) == c.position ? "1" : "2"}}});
    }
    EXPECT_THAT(instance->CalculateNewProperties(input),
                support::IsOkAndHolds(::testing::ElementsAre(
                    TempDevice{"COCE_IVG",
                               {{"Ringstatus", c.expected.ringStatus},
                                {"RingOpened.1", c.expected.ringOpened1},
                                {"RingOpened.2", c.expected.ringOpened2}}})));
  }
}

TEST(RingStatusTest, ExtractionNeedsEveryRingDevice) {
  logging::Capture capture;
  const auto instance = NewRingStatus(true);
  const auto& g = instance->Geometry();
  auto store = NewStore();
  // Stored in reverse order; the extraction still follows the geometry.
  for (auto it = g.rbegin(); it != g.rend(); ++it) {
    ASSERT_OK(store->SetDeviceProperty(*it, "RingStatus", *it == g[1] ? "1" : "2", true));
  }
  const support::Result<std::vector<TempDevice>> extracted =
      instance->ExtractRequiredProperties(*store);
  ASSERT_OK(extracted);
  ASSERT_EQ(extracted.value().size(), g.size());
  for (std::size_t i = 0; i < g.size(); ++i) {
    EXPECT_EQ(extracted.value()[i], (TempDevice{g[i], {{"RingStatus", i == 1 ? "1" : "2"}}}));
  }
  logic_generic::performCalculationETL(*instance, *store, support::CycleMode::kKept);
  // The lone "1" sits at position 1, so the opening lies between positions 0 and 1. This also
  // shows that the instance works before it is given the incomplete stores.
  ASSERT_EQ(StoredRing(*store), (RingProperties{"2", g[0], g[1]}));

  const std::string message =
      "required property 'RingStatus' not available for all devices in the ring";
  // A device that reports its value under another letter case has no "RingStatus": the
  // extraction fails and the earlier results stay.
  auto other = NewStore();
  // "Ringstatus" with a small s is the name of the result on COCE_IVG, whereas the ring devices
  // report "RingStatus". The lookup must keep the two apart.
  for (const std::string& device : g) {
    ASSERT_OK(
        other->SetDeviceProperty(device, device == g[0] ? "Ringstatus" : "RingStatus", "2", true));
  }
  EXPECT_EQ(instance->ExtractRequiredProperties(*other).error().message(), message);

  // One ring device missing from the store: the procedure writes nothing, the results of an
  // earlier cycle stay, and the error is logged once a cycle, in either mode.
  auto missing = NewStore();
  // The bound i + 1 leaves out the last device of the list; the other fourteen have a readable
  // value.
  for (std::size_t i = 0; i + 1 < g.size(); ++i) {
    ASSERT_OK(missing->SetDeviceProperty(g[i], "RingStatus", "1", true));
  }
  ASSERT_OK(missing->SetDeviceProperty("COCE_IVG", "Ringstatus", "2", true));
  ASSERT_OK(missing->SetDeviceProperty("COCE_IVG", "RingOpened.1", g[3], true));
  ASSERT_OK(missing->SetDeviceProperty("COCE_IVG", "RingOpened.2", g[4], true));
  EXPECT_EQ(instance->ExtractRequiredProperties(*missing).error().message(), message);
  for (const support::CycleMode mode : support::kCycleModes) {
    logic_generic::performCalculationETL(*instance, *missing, mode);
  }
  EXPECT_EQ(StoredRing(*missing), (RingProperties{"2", g[3], g[4]}));
  const auto errors = capture.Find("Failed to extract required device properties for Ring Status");
  // One entry for each of the two modes. The direct extraction calls above return their error
  // without logging this message, otherwise the count would be higher.
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].error, message);
  EXPECT_EQ(errors[1].error, message);
}

// The kept result is worked out again only when a ring device's "RingStatus" changes: after
// every write below a kept cycle leaves the store as a cycle from scratch would.
TEST(RingStatusTest, KeptResultFollowsItsInputs) {
  logging::Capture capture;
  const auto instance = NewRingStatus(true);
  const auto& g = instance->Geometry();
  struct Write {
    std::string device, property, value;
    RingProperties want;
  };
  const RingProperties undetermined{"0", "", ""};
  const std::vector<Write> writes = {
      {g[1], "RingStatus", "1", {"2", g[0], g[1]}},
      {g[1], "Temperature", "40", {"2", g[0], g[1]}},  // not an input
      {g[1], "RingStatus", "2", undetermined},         // a value of a kept input changes
      {g[0], "RingStatus", "1", {"1", "", ""}},
      {"COCE_IVG", "Ringstatus", "0", {"1", "", ""}},  // a sender overwrites the result
      {g[0], "RingStatus", "1", {"1", "", ""}},        // the same value: no change
      {g[3], "RingStatus", "1", undetermined},
      {g[2], "RingStatus", "1", undetermined},
      {g[0], "RingStatus", "2", {"2", g[2], g[3]}},
      {"COCE_OTHER", "RingStatus", "1", {"2", g[2], g[3]}},
  };
  auto store = NewStore();
  for (std::size_t i = 2; i < g.size(); ++i) {
    ASSERT_OK(store->SetDeviceProperty(g[i], "RingStatus", "2", true));
  }
  ASSERT_OK(store->SetDeviceProperty(g[0], "RingStatus", "2", true));
  logic_generic::performCalculationETL(*instance, *store, support::CycleMode::kKept);
  // One ring device is still missing.
  EXPECT_EQ(StoredRing(*store), (RingProperties{"<absent>", "<absent>", "<absent>"}));
  for (const Write& write : writes) {
    ASSERT_OK(store->SetDeviceProperty(write.device, write.property, write.value, true));
    logic_generic::performCalculationETL(*instance, *store, support::CycleMode::kKept);
    EXPECT_EQ(StoredRing(*store), write.want)
        << write.device << " " << write.property << " = " << write.value;
  }

  // Given another store, the instance works from that store's devices.
  auto other = NewStore();
  for (std::size_t i = 0; i < g.size(); ++i) {
    ASSERT_OK(other->SetDeviceProperty(g[i], "RingStatus", i == 0 ? "1" : "2", true));
  }
  logic_generic::performCalculationETL(*instance, *other, support::CycleMode::kKept);
  EXPECT_EQ(StoredRing(*other), (RingProperties{"1", "", ""}));
  logic_generic::performCalculationETL(*instance, *store, support::CycleMode::kKept);
  EXPECT_EQ(StoredRing(*store), (RingProperties{"2", g[2], g[3]}));
}

TEST(RingStatusTest, InternalSteps) {
  const std::vector<std::string> g = {"A", "B", "C", "D"};
  EXPECT_EQ(findIndexForDevice(g, "C"), 2u);
  // A name that is not found yields the size of the list, here 4. That is no valid position, so a
  // caller has to compare it before using it as an index.
  EXPECT_EQ(findIndexForDevice(g, "X"), 4u);

  // Positions come out ascending whatever the order of the entries.
  RingPositions ring = findIndicesWithRing1(g, {{"D", {{"RingStatus", "1"}}},
                                                {"C", {{"RingStatus", "1"}}},
                                                {"B", {{"RingStatus", "2"}}},
                                                {"A", {{"RingStatus", "2"}}}});
  EXPECT_FALSE(ring.hasInvalidValue);
  EXPECT_THAT(ring.positions, ::testing::ElementsAre(2u, 3u));
  // Positions 2 and 3 are adjacent, so the opening is named C then D, although the entries listed
  // D first.
  EXPECT_EQ(determineNewProperties(g, ring), (RingProperties{"2", "C", "D"}));

  // A list that does not cover the geometry is invalid.
  ring = findIndicesWithRing1(g, {{"A", {{"RingStatus", "1"}}}});
  // One entry for four devices is refused and its "1" is dropped. Kept as position 0, it would
  // have led to status "1" instead of "0".
  EXPECT_TRUE(ring.hasInvalidValue);
  EXPECT_TRUE(ring.positions.empty());
  EXPECT_EQ(determineNewProperties(g, ring), (RingProperties{"0", "", ""}));

  // An entry without a value, or a "1" from a name outside the geometry, is invalid too.
  EXPECT_TRUE(
      findIndicesWithRing1(g, {{"A", {}}, {"B", {}}, {"C", {}}, {"D", {}}}).hasInvalidValue);
  // Four entries match the size of the list, so the count alone would not reveal that X stands in
  // the place of D. The invalid mark has to come from looking up the name.
  EXPECT_TRUE(findIndicesWithRing1(g, {{"A", {{"RingStatus", "2"}}},
                                       {"B", {{"RingStatus", "2"}}},
                                       {"C", {{"RingStatus", "2"}}},
                                       {"X", {{"RingStatus", "1"}}}})
                  .hasInvalidValue);
}

}  // namespace
}  // namespace logic_tavo
