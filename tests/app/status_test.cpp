// The views, the transitions and the watchdog's probe: the transitions table, the transitions
// each cycle records, /status built from a real store and chain, and the probe of the loop.
#include "app/status.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "app/chain_status.h"
#include "device_status_store/in_memory_store.h"
#include "logic_tavo/ring_status.h"
#include "support/rfc3339.h"
#include "test_views.h"

namespace app {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

// Sets only the ring fields and leaves the CPU flags at their defaults, so two of these differ in
// nothing but the ring. The gap's ends stay empty unless given.
Observed Ring(RingState state, std::string a = "", std::string b = "") {
  Observed o;
  o.ring = state;
  o.openA = std::move(a);
  o.openB = std::move(b);
  return o;
}

// The counterpart for the CPU: the ring keeps its default on both sides of a case, so no ring line
// is due in the CPU rows.
Observed Cpu(bool alarm, bool fault) {
  Observed o;
  o.cpuAlarm = alarm;
  o.cpuFault = fault;
  return o;
}

TEST(Transitions, Table) {
  using K = std::vector<std::pair<std::string, std::string>>;
  const Observed undetermined = Ring(RingState::kUndetermined);
  const Observed closed = Ring(RingState::kClosed);
  const Observed openAB = Ring(RingState::kOpen, "A", "B");
  const Observed openBC = Ring(RingState::kOpen, "B", "C");
  struct Case {
    Observed before, after;
    K expected;
  };
  // Vectors compare element by element, so each row fixes the order of the lines as well as their
  // text. A flag that stays on gives no line: from (alarm) to (alarm, fault) only the fault is
  // reported. When both drop in one step, the alarm comes before the fault.
  const Case cases[] = {
      {undetermined, undetermined, {}},
      {closed, closed, {}},
      {openAB, openAB, {}},
      {undetermined, closed, {{"ring", "ring closed"}}},
      {closed, openAB, {{"ring", "ring opened between A and B"}}},
      {openAB, openBC, {{"ring", "ring opened between B and C"}}},  // the gap moved
      {openAB, closed, {{"ring", "ring closed"}}},
      {closed, undetermined, {{"ring", "ring status undetermined"}}},
      {Cpu(false, false), Cpu(true, false), {{"cpu", "CPU load alarm on"}}},
      {Cpu(true, false), Cpu(true, true), {{"cpu", "CPU load fault on"}}},
      {Cpu(true, true),
       Cpu(false, false),
       {{"cpu", "CPU load alarm off"}, {"cpu", "CPU load fault off"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TransitionsBetween(c.before, c.after), c.expected)
        << RingStateName(c.before.ring) << " -> " << RingStateName(c.after.ring);
  }
  // Ring and CPU together: the ring first.
  Observed both = Ring(RingState::kOpen, "A", "B");
  both.cpuAlarm = true;
  EXPECT_EQ(TransitionsBetween(closed, both),
            (K{{"ring", "ring opened between A and B"}, {"cpu", "CPU load alarm on"}}));
}

// Joins a real store to the views and the transition finder. The members must stay in this order:
// the finder takes references to the store and to the history inside views, so both must be built
// before it. Destruction runs in reverse, so the store, which the model is given as a raw pointer,
// goes last.
class Model : public ::testing::Test {
 protected:
  Model()
      : store(device_status_store::NewDeviceStatusStore(30s)),
        views({"TAVO", "TAVO_8", "2801"}, logic_tavo::RingGeometryDefault(), 30s, {"pw"}),
        transitions(*store, views.chain.history) {
    views.model.Attach(store.get());
  }
  // The computer's key is spelled "Ringstatus", unlike the switches' "RingStatus". The fault is
  // written as "false" on each call, so the cycles here can differ only in the ring and the alarm.
  void SetIvg(const std::string& ring, const std::string& a, const std::string& b,
              const std::string& alarm) {
    store->SetDeviceProperty("COCE_IVG", "Ringstatus", ring, true);
    store->SetDeviceProperty("COCE_IVG", "RingOpened.1", a, true);
    store->SetDeviceProperty("COCE_IVG", "RingOpened.2", b, true);
    store->SetDeviceProperty("COCE_IVG", "CPULoadAlarm", alarm, true);
    store->SetDeviceProperty("COCE_IVG", "CPULoadFault", "false", true);
  }
  // Keeps the texts alone, so that expectations don't depend on when a transition was recorded.
  std::vector<std::string> History() {
    std::vector<std::string> texts;
    for (const auto& t : views.chain.history.Read()) texts.push_back(t.text);
    return texts;
  }
  std::shared_ptr<device_status_store::InMemoryDeviceStatusStore> store;
  TestViews views;
  TransitionFinder transitions;
};

// The step from no computer to ring value "0" is expected to leave no line, and neither is the
// repeated Check after "2". The alarm is still "true" in the last cycle, so that one adds only the
// ring line.
TEST_F(Model, EachCycleRecordsOnlyWhatChanged) {
  transitions.Check();  // no computer stored yet
  SetIvg("0", "", "", "false");
  transitions.Check();
  SetIvg("2", "COCE_IGES2H2", "COCE_IGES3H2", "true");
  transitions.Check();
  transitions.Check();
  SetIvg("1", "", "", "true");
  transitions.Check();
  EXPECT_THAT(History(), ::testing::ElementsAre("ring opened between COCE_IGES2H2 and COCE_IGES3H2",
                                                "CPU load alarm on", "ring closed"));
}

TEST_F(Model, StatusMarksStaleDevicesAndHidesSecrets) {
  // A fixed instant, 20000 days after the clock's epoch, makes the ages exact. At t0 + 31s the
  // first switch is 31 s old, over the 30 s threshold, and the second is 11 s old, so only the
  // first is stale.
  const auto t0 = std::chrono::system_clock::time_point() + 24h * 20000;
  store->SetDeviceProperty("COCE_IGES2M3", "PortDrops", "12", true);
  store->SetDeviceProperty("COCE_IGES2M3", "RingStatus", "1", true);
  store->SetDeviceProperty("COCE_ICES1", "PortRxTxDrops", "x", true);
  views.chain.DeviceReported("COCE_IGES2M3", true, t0);
  views.chain.DeviceReported("COCE_ICES1", true, t0 + 20s);
  views.chain.DeliveryFailed(1ms, "PUT http://u:pw@h/: connection refused");

  const json::object status = json::parse(views.model.StatusJson(t0 + 31s)).as_object();
  EXPECT_EQ(status.at("generatedAt"), json::value(support::FormatRfc3339UtcMillis(t0 + 31s)));
  EXPECT_EQ(status.at("stale"),
            json::parse(R"({"thresholdSeconds":30,"devices":["COCE_IGES2M3"]})"));
  const json::array& switches = status.at("switches").as_array();
  // Stops the test here on a wrong size, because the lines below index both entries.
  ASSERT_EQ(switches.size(), 2u);
  EXPECT_EQ(switches[0].at("name"), "COCE_IGES2M3");
  EXPECT_EQ(switches[0].at("stale"), true);
  EXPECT_EQ(switches[0].at("portDrops"), 12);
  EXPECT_EQ(switches[0].at("crcErrors"), nullptr);
  // Converted first because Boost.JSON does not hold an integer 31 equal to a double 31.0.
  EXPECT_EQ(switches[0].at("ageSeconds").to_number<double>(), 31.0);
  EXPECT_EQ(switches[1].at("name"), "COCE_ICES1");
  EXPECT_EQ(switches[1].at("stale"), false);
  EXPECT_EQ(switches[1].at("portDrops"), nullptr);  // not a number
  // No computer was stored, so the ring has no state to show and the CPU values further down are
  // null. The ring's own list still names switches that were never stored, with a null status and
  // offline.
  EXPECT_EQ(status.at("ring").at("state"), "undetermined");
  EXPECT_EQ(status.at("ring").at("switches").at(1).at("ringStatus"), nullptr);
  EXPECT_EQ(status.at("ring").at("switches").at(1).at("online"), false);
  EXPECT_EQ(status.at("cpu"), json::parse(R"({"load":null,"alarm":null,"fault":null,
                                              "alarmAbove":100,"faultFrom":300})"));
  EXPECT_EQ(status.at("chain").at("deliveries").at("lastError"),
            "PUT http://u:xxxxx@h/: connection refused");
  EXPECT_EQ(views.model.StatusJson(t0).find("pw@"), std::string::npos);
}

TEST(ChainStatus, TheWatchdogProbesTheLoopOnceUntilItAnswers) {
  ChainStatus status;
  int ticks = 0;
  // The probe only counts and never marks the loop as answered, so the Busy seen below was set by
  // StuckStage itself.
  status.SetLoopProbe([&ticks] { ++ticks; });
  EXPECT_EQ(status.StuckStage(), nullptr);
  EXPECT_EQ(ticks, 1);
  EXPECT_TRUE(status.Chain().loop.Busy());
  EXPECT_EQ(status.StuckStage(), nullptr);
  EXPECT_EQ(ticks, 1) << "a tick on its way is not sent again";
  status.Chain().loop.End();  // what the loop does when the tick runs
  EXPECT_EQ(status.StuckStage(), nullptr);
  EXPECT_EQ(ticks, 2);
}

}  // namespace
}  // namespace app
