/*
 * Checks the in-memory store through its public calls, and the Device and PropertyMap records it
 * hands out. Most tests write through the fixture's Set helper and read back in one of three ways:
 * copies (GetDevice and the lists), records lent to a visitor, or the changes since a cursor. The
 * copying and lending reads are compared with each other, since both must show the same devices in
 * name order. The last test runs writers and readers together and then checks the final state,
 * which is known in advance.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "../support/expect_ok.h"
#include "device_status_store/in_memory_store.h"

namespace device_status_store {

// GoogleTest finds this by argument-dependent lookup when it prints a failed comparison, so it has
// to stay in the namespace of DeviceProperty and outside the unnamed one below.
void PrintTo(const DeviceProperty& property, std::ostream* os) {
  *os << "{\"" << property.Value << "\", " << (property.Online ? "online" : "offline") << "}";
}

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Each test gets a fresh fixture and with it an empty store of its own.
class StoreTest : public ::testing::Test {
 protected:
  std::shared_ptr<InMemoryDeviceStatusStore> store_ =
      NewDeviceStatusStore(std::chrono::seconds(30));

  // A failed ASSERT in a helper leaves only the helper: the test is marked failed but runs on
  // after the call.
  void Set(const std::string& device, const std::string& property, const std::string& value,
           bool online = true) {
    ASSERT_OK(store_->SetDeviceProperty(device, property, value, online));
  }
  // Returns the caller's own copy, which does not follow later writes. An error fails the test and
  // gives an empty Device, so later checks on it may fail too.
  Device Get(const std::string& device) {
    support::Result<Device> d = store_->GetDevice(device);
    EXPECT_OK(d);
    return d.ok() ? std::move(d).value() : Device{};
  }
  // GetDeviceAvailability's answer; an error fails the test.
  bool Available(const std::string& device) {
    const support::Result<bool> online = store_->GetDeviceAvailability(device);
    EXPECT_OK(online);
    return online.ok() && online.value();
  }
};

TEST_F(StoreTest, NewStoreKeepsThresholdAndIsEmpty) {
  EXPECT_EQ(store_->StaleDataThreshold(), std::chrono::seconds(30));
  EXPECT_THAT(store_->ListAllProperties(), IsEmpty());
}

// There is no separate call to create a device; the first accepted property write does it.
TEST_F(StoreTest, SettingAPropertyCreatesTheDevice) {
  Set("COCE_IVG", "CPUPercentAverage5Min", "42");
  const Device d = Get("COCE_IVG");
  EXPECT_EQ(d.Name, "COCE_IVG");
  ASSERT_EQ(d.Properties.size(), 1u);
  const support::Result<DeviceProperty> property = d.GetPropertyByName("CPUPercentAverage5Min");
  ASSERT_OK(property);
  EXPECT_EQ(property.value(), (DeviceProperty{"42", true}));
}

TEST_F(StoreTest, LatestWriteWinsForValueAndFlag) {
  Set("D", "P", "1", true);
  Set("D", "P", "2", false);
  EXPECT_EQ(Get("D").GetPropertyByName("P").value(), (DeviceProperty{"2", false}));
  Set("D", "P", "", true);  // an empty value is stored like any other
  EXPECT_EQ(Get("D").GetPropertyByName("P").value(), (DeviceProperty{"", true}));
}

TEST_F(StoreTest, AvailabilityChangesFlagsOnly) {
  Set("D", "A", "1");
  Set("D", "B", "2");
  ASSERT_TRUE(Available("D"));

  ASSERT_OK(store_->SetDeviceAvailability("D", false));
  Device d = Get("D");
  EXPECT_EQ(d.GetPropertyByName("A").value(), (DeviceProperty{"1", false}));
  EXPECT_EQ(d.GetPropertyByName("B").value(), (DeviceProperty{"2", false}));
  // A device counts as online only while all its properties are, which the mixed state further
  // down shows.
  EXPECT_FALSE(d.IsDeviceOnline());
  EXPECT_FALSE(Available("D"));

  // A later write brings back that one property only.
  Set("D", "A", "3", true);
  // The earlier copy still shows the state before this write, so the device has to be fetched
  // again.
  d = Get("D");
  EXPECT_EQ(d.GetPropertyByName("A").value(), (DeviceProperty{"3", true}));
  EXPECT_EQ(d.GetPropertyByName("B").value(), (DeviceProperty{"2", false}));
  // A is online again but B is not, and one offline property is enough to keep the device
  // unavailable.
  EXPECT_FALSE(Available("D"));

  ASSERT_OK(store_->SetDeviceAvailability("D", true));
  EXPECT_TRUE(Available("D"));
}

// Unlike a property write, setting the availability of an unknown device is an error and must not
// leave an empty record behind.
TEST_F(StoreTest, AvailabilityOfUnknownDeviceCreatesNothing) {
  EXPECT_EQ(store_->SetDeviceAvailability("COCE_IVG", false).message(), "device doesn't exist");
  EXPECT_EQ(store_->GetDevice("COCE_IVG").error().message(), "device COCE_IVG not present");
  EXPECT_THAT(store_->ListAllProperties(), IsEmpty());
}

TEST_F(StoreTest, ErrorTexts) {
  Set("D", "P", "v");
  EXPECT_EQ(store_->GetDevice("").error().message(), "invalid device");
  EXPECT_EQ(store_->GetDevice("COCE_IVG").error().message(), "device COCE_IVG not present");
  EXPECT_EQ(store_->GetDeviceAvailability("").error().message(), "invalid device");
  EXPECT_EQ(store_->GetDeviceAvailability("X").error().message(), "device X not present");
  EXPECT_EQ(store_->SetDeviceAvailability("", false).message(), "invalid device");
  EXPECT_EQ(store_->SetDeviceProperty("", "P", "v", true).message(), "invalid device");
  // With both names empty the device name is the one reported, so it is checked before the
  // property name.
  EXPECT_EQ(store_->SetDeviceProperty("", "", "v", true).message(), "invalid device");
  EXPECT_EQ(store_->SetDeviceProperty("D", "", "v", true).message(), "invalid property");
  const Device d = Get("D");
  EXPECT_EQ(d.GetPropertyByName("").error().message(), "invalid property");
  const support::Result<DeviceProperty> missing = d.GetPropertyByName("Other");
  EXPECT_EQ(missing.error().message(), "device property Other not present");
  EXPECT_FALSE(missing.ok());
  // The failed calls changed nothing.
  const auto all = store_->ListAllProperties();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all.at("D").Properties.size(), 1u);
  EXPECT_EQ(all.at("D").GetPropertyByName("P").value(), (DeviceProperty{"v", true}));
}

TEST_F(StoreTest, ListAllDevicesWithFilter) {
  EXPECT_THAT(store_->ListAllDevicesWithFilter([](std::string_view) { return true; }), IsEmpty());
  Set("COCE_IGES2M3", "P", "1");
  Set("xCOCE_ICES1", "P", "2");
  Set("COCE_IVG", "P", "3");
  EXPECT_THAT(store_->ListAllDevicesWithFilter([](std::string_view) { return false; }), IsEmpty());
  std::vector<std::string> names;
  // The filter sees just the name. COCE_IVG contains "COCE_I" but not "ES" and is left out, while
  // xCOCE_ICES1 shows that the match need not start at the beginning.
  for (const Device& d : store_->ListAllDevicesWithFilter([](std::string_view name) {
         return name.find("COCE_I") != std::string_view::npos &&
                name.find("ES") != std::string_view::npos;
       })) {
    names.push_back(d.Name);
  }
  // ElementsAre also checks the order: by name, not by time of writing.
  EXPECT_THAT(names, ElementsAre("COCE_IGES2M3", "xCOCE_ICES1"));
}

// Every read hands out a snapshot: later writes do not reach it, and changing it does not reach
// the store.
TEST_F(StoreTest, ReadsAreSnapshotsBothWays) {
  Set("D", "P", "old");
  Set("E", "P", "e");
  Device fromGet = Get("D");
  std::vector<Device> fromList =
      store_->ListAllDevicesWithFilter([](std::string_view name) { return name == "D"; });
  std::map<std::string, Device> fromAll = store_->ListAllProperties();

  // The writes cover each way the store can change under a snapshot: a new value, a new property,
  // changed flags and a new device.
  Set("D", "P", "new");
  Set("D", "Q", "added");
  ASSERT_OK(store_->SetDeviceAvailability("D", false));
  Set("F", "P", "f");

  for (const Device* snapshot : {&fromGet, &fromList.at(0), &fromAll.at("D")}) {
    EXPECT_EQ(snapshot->Properties.size(), 1u);
    EXPECT_EQ(snapshot->GetPropertyByName("P").value(), (DeviceProperty{"old", true}));
  }
  // D and E only: F was added after this copy was taken.
  EXPECT_EQ(fromAll.size(), 2u);

  // Writing into the snapshots leaves the store alone.
  fromGet.SetProperty("P", DeviceProperty{"mine", true});
  // The stored flags of D are offline by now, so a write leaking through this snapshot would show
  // up as online below.
  fromList.at(0).SetAvailabilities(true);
  fromAll.at("D").SetProperty("Z", DeviceProperty{"z", true});
  fromAll.erase("E");
  const Device stored = Get("D");
  EXPECT_EQ(stored.Properties.size(), 2u);
  EXPECT_EQ(stored.GetPropertyByName("P").value(), (DeviceProperty{"new", false}));
  EXPECT_EQ(stored.GetPropertyByName("Q").value(), (DeviceProperty{"added", false}));
  // D, E and F: erasing E from the copied map did not remove it from the store.
  EXPECT_EQ(store_->ListAllProperties().size(), 3u);
  // The snapshot did take its own write, so the checks above do not pass merely because
  // SetProperty had no effect.
  EXPECT_EQ(fromGet.GetPropertyByName("P").value(), (DeviceProperty{"mine", true}));
}

TEST(DeviceTest, RecordOperations) {
  Device d = NewDevice("COCE_IVG");
  EXPECT_EQ(d.Name, "COCE_IVG");
  EXPECT_TRUE(d.Properties.empty());
  EXPECT_FALSE(d.IsDeviceOnline());  // no property: nothing reports the device online

  d.SetProperty("A", DeviceProperty{"1", true});
  d.SetProperty("B", DeviceProperty{"2", true});
  EXPECT_TRUE(d.IsDeviceOnline());
  // Replaces the whole record, value and flag together, and one offline property turns the device
  // offline.
  d.SetProperty("B", DeviceProperty{"3", false});
  EXPECT_FALSE(d.IsDeviceOnline());
  EXPECT_EQ(d.GetPropertyByName("B").value(), (DeviceProperty{"3", false}));

  // Taken while B is offline. SetAvailabilities then changes d alone, so the copy must still
  // report offline.
  const Device copy = d;
  d.SetAvailabilities(true);
  EXPECT_TRUE(d.IsDeviceOnline());
  EXPECT_EQ(d.GetPropertyByName("B").value().Value, "3");
  EXPECT_FALSE(copy.IsDeviceOnline());  // copies do not share writes
}

// Lookups go through the name index: across the table's growth, after a clone and for names that
// are absent (including ones that share a prefix or a hash slot with present ones), find agrees
// with the ordered map.
TEST(PropertyMapTest, FindAgreesWithTheMapAsItGrows) {
  PropertyMap map;
  std::map<std::string, std::string> expected;
  EXPECT_EQ(map.find("x"), map.end());
  // 7919 and 1000 share no factor, so the 300 numbers differ and each pass adds a new name. The
  // prefixes rotate: i = 0 gives "PortRxDrops.0", i = 1 gives "P919" and i = 2 gives "838".
  for (int i = 0; i < 300; ++i) {
    const std::string name = (i % 3 == 0   ? "PortRxDrops."
                              : i % 3 == 1 ? "P"
                                           : "") +
                             std::to_string(i * 7919 % 1000);
    map.Set(name, DeviceProperty{std::to_string(i), true});
    expected[name] = std::to_string(i);
    // Halfway through the growth, a copy is taken and the same name is written again. For i = 150
    // that is "PortRxDrops.850": the copy must keep "150" while map and expected move on to the
    // new value.
    if (i == 150) {
      const PropertyMap copy = map;  // the next write clones, index included
      map.Set(name, DeviceProperty{"after the clone", true});
      expected[name] = "after the clone";
      ASSERT_NE(copy.find(name), copy.end());
      EXPECT_EQ(copy.find(name)->second.Value, std::to_string(i));
    }
  }
  ASSERT_EQ(map.size(), expected.size());
  for (const auto& [name, value] : expected) {
    const auto it = map.find(name);
    // Has to be an ASSERT: the lines below dereference the iterator, which is not allowed for
    // end().
    ASSERT_NE(it, map.end()) << name;
    EXPECT_EQ(it->first, name);
    EXPECT_EQ(it->second.Value, value) << name;
    // No stored name ends in "x" or "?", so both probes are absent. The first extends a present
    // name, the second has its length and differs in the last character only.
    EXPECT_EQ(map.find(name + "x"), map.end()) << name;
    EXPECT_EQ(map.find(name.substr(0, name.size() - 1) + "?"), map.end()) << name;
  }
  // The empty name is absent too, because every name built above ends in at least one digit.
  EXPECT_EQ(map.find(""), map.end());
}

// The walk lends the stored records in name order (the switch totals walk their own table in
// step with it): the same devices and values as the list copies, in the same order.
TEST_F(StoreTest, VisitDevicesWithFilterSeesWhatTheListCopiesInNameOrder) {
  // Written out of name order on purpose, so that an order by insertion would fail the checks.
  Set("xCOCE_ICES1", "P", "3");
  Set("COCE_IGES2M3", "P", "1");
  Set("COCE_IGES2M3", "Q", "2", false);
  Set("COCE_IVG", "P", "4");
  Set("COCE_ICES10", "P", "5");
  Set("COCE_ICES9", "P", "6");
  const auto filter = [](std::string_view name) { return name.find("ES") != name.npos; };
  // The visitor is lent the stored record, so name and properties are copied out during the call.
  // Plain vectors make the comparison cover the order of the properties as well as their values.
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, DeviceProperty>>>> visited,
      listed;
  store_->VisitDevicesWithFilter(filter, [&](const Device& d) {
    visited.emplace_back(d.Name, std::vector<std::pair<std::string, DeviceProperty>>(
                                     d.Properties.begin(), d.Properties.end()));
  });
  for (const Device& d : store_->ListAllDevicesWithFilter(filter)) {
    listed.emplace_back(d.Name, std::vector<std::pair<std::string, DeviceProperty>>(
                                    d.Properties.begin(), d.Properties.end()));
  }
  std::vector<std::string> names;
  for (const auto& [name, properties] : visited) names.push_back(name);
  // Names compare character by character, not as numbers: "COCE_ICES10" comes before "COCE_ICES9"
  // because '1' sorts before '9'.
  EXPECT_THAT(names, ElementsAre("COCE_ICES10", "COCE_ICES9", "COCE_IGES2M3", "xCOCE_ICES1"));
  EXPECT_EQ(visited, listed);
  // When the filter turns every device down, the visitor must not be called at all.
  store_->VisitDevicesWithFilter([](std::string_view) { return false; },
                                 [](const Device&) { ADD_FAILURE() << "nothing to visit"; });
}

// A batch does what one call per update does: same values, same refusals.
TEST_F(StoreTest, SetDevicePropertiesActsLikeOneCallPerUpdate) {
  // The reference store: it gets the same updates one call at a time, and both must end up equal.
  InMemoryDeviceStatusStore single(std::chrono::seconds(30));
  Set("D", "b", "old");
  ASSERT_OK(single.SetDeviceProperty("D", "b", "old", true));
  // The batch mixes a new property, a refused empty name, an overwrite of b that also changes its
  // flag, and a second write of a, which must win with "3".
  const std::vector<PropertyUpdate> updates = {
      {"a", "1", true}, {"", "x", true}, {"b", "2", false}, {"a", "3", true}};
  const FailedUpdates failed = store_->SetDeviceProperties("D", updates);
  ASSERT_EQ(failed.size(), 1u);
  // A failure is a pair of the update's index in the batch and its error; index 1 is the empty
  // name. The updates behind it are still applied.
  EXPECT_EQ(failed[0].first, 1u);
  EXPECT_EQ(failed[0].second.message(), "invalid property");
  // The results are dropped because the empty name fails here as well; only the stored outcome is
  // compared.
  for (const auto& u : updates) (void)single.SetDeviceProperty("D", u.Name, u.Value, u.Online);
  EXPECT_EQ(store_->GetDevice("D").value().Properties, single.GetDevice("D").value().Properties);
  EXPECT_EQ(store_->GetDevice("D").value().Properties.map().at("a"), (DeviceProperty{"3", true}));

  // Refused updates only: no device is created.
  EXPECT_EQ(store_->SetDeviceProperties("E", {{"", "x", true}}).size(), 1u);
  EXPECT_FALSE(store_->GetDevice("E").ok());
  const FailedUpdates noDevice = store_->SetDeviceProperties("", {{"a", "1", true}, {"", "", 0}});
  // An empty device name refuses every update in the batch. The second one lacks a property name
  // too, yet reports the device, as the single call does.
  ASSERT_EQ(noDevice.size(), 2u);
  EXPECT_EQ(noDevice[1].second.message(), "invalid device");
  // An empty batch has nothing to refuse, so the list of failures is empty.
  EXPECT_TRUE(store_->SetDeviceProperties("D", {}).empty());
}

TEST_F(StoreTest, VisitAllDevicesSeesWhatTheListCopiesInNameOrder) {
  Set("b", "P", "1");
  Set("a", "Q", "2", false);
  Set("B", "P", "3");
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, DeviceProperty>>>> visited,
      listed;
  store_->VisitAllDevices([&](const Device& d) {
    visited.emplace_back(d.Name, std::vector<std::pair<std::string, DeviceProperty>>(
                                     d.Properties.begin(), d.Properties.end()));
  });
  for (const auto& [name, d] : store_->ListAllProperties()) {
    listed.emplace_back(name, std::vector<std::pair<std::string, DeviceProperty>>(
                                  d.Properties.begin(), d.Properties.end()));
  }
  ASSERT_EQ(visited.size(), 3u);
  // Upper-case letters sort before lower-case ones, so the order is B, a, b.
  EXPECT_EQ(visited[0].first, "B");
  EXPECT_EQ(visited, listed);
}

// A cursor is lent every device at first (in name order), then only the devices whose writes
// changed something since, in the order of their last change; a cursor that another store
// moved is lent everything again.
TEST_F(StoreTest, VisitChangedDevicesLendsWhatChangedSinceTheCursor) {
  // Starts out belonging to no store. Each visit moves it on, so the order of the calls in this
  // test matters.
  ChangeCursor cursor;
  const auto all = [](std::string_view) { return true; };
  // Collects the names lent by one visit. It captures the cursor by reference, so calling it twice
  // in a row gives an empty second result unless something changed in between.
  const auto visit = [&](const auto& filter) {
    std::vector<std::string> names;
    store_->VisitChangedDevices(cursor, filter, [&](const Device& d) { names.push_back(d.Name); });
    return names;
  };
  Set("b", "P", "1");
  Set("a", "P", "1");
  Set("c", "P", "1");
  EXPECT_FALSE(store_->Follows(cursor));
  // The first visit goes by name, although b was written before a.
  EXPECT_THAT(visit(all), ElementsAre("a", "b", "c"));
  EXPECT_TRUE(store_->Follows(cursor));
  EXPECT_THAT(visit(all), IsEmpty());

  // One write followed by the exact names the next visit must lend.
  struct Step {
    std::function<void()> write;
    std::vector<std::string> lent;
  };
  // The steps build on each other. Turning a offline is a change although its value stays "1",
  // while taking b offline a second time is none. The batch on b changes two properties but lends
  // b once.
  const std::vector<Step> steps = {
      {[&] { Set("a", "P", "1"); }, {}},  // the same value and flag: no change
      {[&] { Set("c", "P", "2"); }, {"c"}},
      {[&] { Set("a", "P", "1", false); }, {"a"}},
      {[&] { ASSERT_OK(store_->SetDeviceAvailability("b", false)); }, {"b"}},
      {[&] { ASSERT_OK(store_->SetDeviceAvailability("b", false)); }, {}},
      {[&] {
         (void)store_->SetDeviceProperties("b", {{"Q", "1", true}, {"P", "1", true}});
       },
       {"b"}},
      {[&] {
         // Three devices change before one visit and come back in the order of these writes, not
         // by name. For a, just the flag changes back to online.
         Set("c", "Q", "1");
         Set("new", "P", "1");
         Set("a", "P", "1");
       },
       {"c", "new", "a"}},
  };
  for (const Step& step : steps) {
    step.write();
    EXPECT_EQ(visit(all), step.lent);
  }

  // The filter picks among the changed devices; the cursor moves past all of them.
  Set("a", "P", "3");
  Set("b", "P", "3");
  // Device a changed too but is filtered out here, and the next visit does not offer it again. A
  // caller that narrows the filter therefore gives up the other changes for that cursor.
  EXPECT_THAT(visit([](std::string_view name) { return name == "b"; }), ElementsAre("b"));
  EXPECT_THAT(visit(all), IsEmpty());

  InMemoryDeviceStatusStore other(std::chrono::seconds(30));
  ASSERT_OK(other.SetDeviceProperty("z", "P", "1", true));
  EXPECT_FALSE(other.Follows(cursor));
  std::vector<std::string> names;
  // This visit ties the cursor to the other store, so the first store no longer follows it and the
  // next visit there starts over with all four devices in name order.
  other.VisitChangedDevices(cursor, all, [&](const Device& d) { names.push_back(d.Name); });
  EXPECT_THAT(names, ElementsAre("z"));
  EXPECT_FALSE(store_->Follows(cursor));
  EXPECT_THAT(visit(all), ElementsAre("a", "b", "c", "new"));
}

// Readers and writers at the same time; run under -DDML_SANITIZE=thread to check the locking.
TEST_F(StoreTest, ConcurrentReadersAndWriters) {
  constexpr int kWrites = 2000;
  std::vector<std::jthread> threads;
  for (int w = 0; w < 2; ++w) {
    // Each writer has a device of its own, so its last write decides the final value whatever the
    // other thread does. The index is captured by value because the loop variable changes while
    // threads run.
    threads.emplace_back([this, w] {
      const std::string device = "COCE_IGES" + std::to_string(w);
      for (int i = 0; i < kWrites; ++i) {
        ASSERT_OK(
            store_->SetDeviceProperty(device, fmt::format("P{}", i % 7), std::to_string(i), true));
        // Flips the flags every 100 writes: online for i = 0, 200 and so on, offline for 100, 300
        // and so on. The last flip, at 1900, is offline, but later writes reach all seven
        // properties and bring them back online.
        if (i % 100 == 0) {
          ASSERT_OK(store_->SetDeviceAvailability(device, i % 200 == 0));
        }
      }
    });
  }
  std::atomic<long> reads{0};
  // Each reader uses a different way in: the full list, the filtered list, or single lookups.
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([this, r, &reads] {
      // A fixed number of reads: the lock may favour readers, so readers that ran until the
      // writers are done could hold the writers back for long.
      for (int n = 0; n < 300; ++n) {
        if (r == 0) {
          for (const auto& [name, device] : store_->ListAllProperties()) {
            for (const auto& [property, value] : device.Properties) {
              // The writers store only numbers as text, so an empty value would mean a
              // half-written record was seen.
              ASSERT_FALSE(value.Value.empty()) << name << " " << property;
            }
          }
        } else if (r == 1) {
          for (Device& d : store_->ListAllDevicesWithFilter(
                   [](std::string_view name) { return name.starts_with("COCE_IGES"); })) {
            d.SetProperty("local", DeviceProperty{"x", true});  // a snapshot is the caller's own
          }
        } else {
          const support::Result<Device> d = store_->GetDevice("COCE_IGES1");
          // The device may not exist yet when this runs, so a failed lookup is accepted here.
          if (d.ok()) (void)d.value().GetPropertyByName("P0");
          (void)store_->GetDeviceAvailability("COCE_IGES0");
        }
        reads.fetch_add(1);
      }
    });
  }
  // The checks below need the final state. The explicit join also matters because reads is
  // declared after threads: at the end of the scope it would be destroyed first, while readers
  // could still be adding to it.
  threads.clear();  // joins
  // Three readers with 300 reads each. A failed ASSERT in a reader leaves its lambda early and
  // would lower this count.
  EXPECT_EQ(reads.load(), 900);
  for (const char* name : {"COCE_IGES0", "COCE_IGES1"}) {
    const Device d = Get(name);
    // The names run from P0 to P6, since i % 7 has seven results.
    EXPECT_EQ(d.Properties.size(), 7u);
    EXPECT_FALSE(d.Properties.contains("local"));
    // The last write is i = 1999, and 1999 % 7 is 4, so P4 must hold "1999" and be online.
    EXPECT_EQ(d.GetPropertyByName("P" + std::to_string((kWrites - 1) % 7)).value(),
              (DeviceProperty{std::to_string(kWrites - 1), true}));
  }
}

}  // namespace
}  // namespace device_status_store
