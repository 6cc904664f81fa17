/*
 * Checks the controller that waits for a trigger, runs the logic instances against a shared device
 * status store and then hands on "ready". Fake instances supply the steps as plain functions, and
 * a harness runs the controller on a loop thread between two queues. A cycle counts as finished
 * once "ready" has been received, so the store and the captured log can be examined right after
 * that. A failing instance is not reported to the caller, which is why the tests look for failures
 * in the log. The step functions are also tested directly, without a controller.
 */
#include "logic_generic/logic_controller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../support/cycle_modes.h"
#include "../support/expect_ok.h"
#include "../support/unwatched_chain.h"
#include "device_status_store/in_memory_store.h"
#include "logging/capture.h"
#include "support/loop_thread.h"

namespace logic_generic {
namespace {

using device_status_store::DeviceStatusStore;
using logging::Level;
using ::testing::ElementsAre;
using ::testing::Field;
using Devices = std::vector<TempDevice>;

// An instance whose steps are given as functions; by default it extracts nothing and returns
// `output` from the calculation, and keeps nothing between cycles.
class FakeInstance : public LogicInstance {
 public:
  explicit FakeInstance(std::string name, Devices output = {})
      : name_(std::move(name)), output_(std::move(output)) {}

  // An empty function means the default behaviour. Set these before the instance goes to a
  // controller, since the methods below read them without a lock.
  std::function<support::Result<Devices>(const DeviceStatusStore&)> extract;
  std::function<support::Result<Devices>(const Devices&)> calculate;
  std::function<Calculation(const DeviceStatusStore&)> kept;  // what a kept cycle computes
  // Counts the calculations that returned; one that throws is not counted. It is mutable because
  // the calculation is a const method, and atomic because the test reads it from another thread.
  mutable std::atomic<int> finished{0};

  support::Result<Devices> ExtractRequiredProperties(
      const DeviceStatusStore& store) const override {
    if (extract) return extract(store);
    return Devices();
  }
  support::Result<Devices> CalculateNewProperties(const Devices& input) const override {
    support::Result<Devices> result = calculate ? calculate(input) : output_;
    finished.fetch_add(1);
    return result;
  }
  std::string GetName() const override { return name_; }
  Calculation ExtractAndCalculate(const DeviceStatusStore& store) const override {
    // Without a kept function the base class does the work, so a fake that sets only extract or
    // calculate can be used in both modes.
    if (kept) return kept(store);
    return LogicInstance::ExtractAndCalculate(store);
  }

 private:
  std::string name_;
  Devices output_;
};

// One line per entry in the form "message | error", for instance "Calculation procedure of Thrower
// failed unexpectedly | boom". Debug and Info compare greater than Error, so such entries are left
// out.
std::vector<std::string> ErrorsOf(const logging::Capture& capture) {
  std::vector<std::string> lines;
  for (const auto& e : capture.Entries()) {
    if (e.level <= Level::Error) lines.push_back(e.message + " | " + e.error);
  }
  return lines;
}

// Runs the controller on a loop thread of its own; closing the queues at the end lets it return.
class ControllerHarness {
 public:
  explicit ControllerHarness(std::vector<std::shared_ptr<const LogicInstance>> instances,
                             support::CycleMode mode = support::CycleMode::kKept)
      : task_(loop.Spawn(LogicController(*store, std::move(instances), mode, trigger, ready,
                                         support::UnwatchedChain()))) {}
  // The order matters. Closing the queues lets the controller return, get() waits until it has,
  // and only then may the loop it runs on stop. The members the controller uses are destroyed
  // after that.
  ~ControllerHarness() {
    loop.Close(trigger);
    loop.Close(ready);
    task_.get();
    loop.Stop();
  }

  // Hands one trigger over and returns what the controller hands on.
  std::string Cycle(const std::string& item = "calculate") {
    EXPECT_TRUE(loop.Send(trigger, item));
    // A closed queue gives a readable text that fails the comparison with "ready", instead of
    // access to an empty result.
    return loop.Receive(ready).value_or("<closed>");
  }

  support::LoopThread loop;  // first: outlives the queues
  std::shared_ptr<device_status_store::InMemoryDeviceStatusStore> store =
      device_status_store::NewDeviceStatusStore(std::chrono::seconds(1));
  support::Channel<std::string> trigger{loop.context(), 0};
  support::Channel<std::string> ready{loop.context(), 0};

 private:
  // Declared last, because its initializer starts the controller, which needs the store and both
  // queues to be constructed already.
  std::future<void> task_;
};

// Puts the result of a lookup into one string, so that a missing device or property can be
// compared like a value: "1", "1(offline)" or "<device E not present>".
std::string Value(const DeviceStatusStore& store, const std::string& device,
                  const std::string& property) {
  const support::Result<device_status_store::Device> d = store.GetDevice(device);
  if (!d.ok()) return "<" + d.error().message() + ">";
  const support::Result<device_status_store::DeviceProperty> p =
      d.value().GetPropertyByName(property);
  if (!p.ok()) return "<" + p.error().message() + ">";
  return p.value().Value + (p.value().Online ? "" : "(offline)");
}

TEST(StorePropertiesTest, WritesInOrderAndStopsAtFirstError) {
  auto store = device_status_store::NewDeviceStatusStore(std::chrono::seconds(1));
  EXPECT_OK(storeProperties({}, *store));
  EXPECT_TRUE(store->ListAllProperties().empty());

  // Starts out as "old" and offline, so reading plain "1" later shows that both the value and the
  // online state were replaced.
  ASSERT_OK(store->SetDeviceProperty("D", "A", "old", false));
  // The property with the empty name is the one the store refuses. A comes before it and is
  // written; C, and the whole device E, come after it and are not.
  const Devices list = {{"D", {{"A", "1"}, {"", "2"}, {"C", "3"}}}, {"E", {{"F", "4"}}}};
  EXPECT_EQ(storeProperties(list, *store).message(), "invalid property");
  EXPECT_EQ(Value(*store, "D", "A"), "1");  // written online
  EXPECT_EQ(Value(*store, "D", "C"), "<device property C not present>");
  EXPECT_EQ(Value(*store, "E", "F"), "<device E not present>");
}

class PerformCalculationETLTest : public ::testing::TestWithParam<support::CycleMode> {};
// Runs each test of the suite once for every mode in kCycleModes.
INSTANTIATE_TEST_SUITE_P(BothModes, PerformCalculationETLTest,
                         ::testing::ValuesIn(support::kCycleModes), support::CycleModeName);

// Kept, a cycle is the instance's ExtractAndCalculate; from scratch, its two steps. The mode the
// controller is given is the one its cycles run in.
TEST_P(PerformCalculationETLTest, TheModeChoosesWhatACycleRuns) {
  logging::Capture capture;
  const std::string expected = GetParam() == support::CycleMode::kKept ? "kept" : "from scratch";
  // The two paths give different values for the same property, so the stored value tells which
  // path ran.
  auto instance = std::make_shared<FakeInstance>("Keeper", Devices{{"D", {{"P", "from scratch"}}}});
  instance->kept = [](const DeviceStatusStore&) {
    return Calculation{Devices{{"D", {{"P", "kept"}}}}, Calculation::Step::kCalculate};
  };

  auto store = device_status_store::NewDeviceStatusStore(std::chrono::seconds(1));
  performCalculationETL(*instance, *store, GetParam());
  EXPECT_EQ(Value(*store, "D", "P"), expected);

  // The harness has a store of its own, so the value written by the direct call above cannot
  // satisfy the check below.
  ControllerHarness harness({instance}, GetParam());
  EXPECT_EQ(harness.Cycle(), "ready");
  EXPECT_EQ(Value(*harness.store, "D", "P"), expected);
  EXPECT_TRUE(ErrorsOf(capture).empty());
}

TEST_P(PerformCalculationETLTest, EachFailingStepIsLoggedWithItsError) {
  auto store = device_status_store::NewDeviceStatusStore(std::chrono::seconds(1));
  logging::Capture capture;

  FakeInstance extractFails("Extractor");
  extractFails.extract = [](const DeviceStatusStore&) {
    return support::Result<Devices>(support::Error("device COCE_IVG not present"));
  };
  FakeInstance calculateFails("Calculator");
  calculateFails.calculate = [](const Devices&) {
    return support::Result<Devices>(support::Error("parsing \"x\": invalid syntax"));
  };
  // The calculation succeeds and only storing fails, halfway through the list.
  FakeInstance storeFails("Storer", {{"D", {{"A", "1"}, {"", "2"}, {"C", "3"}}}});
  FakeInstance empty("Empty");

  // The four share one store and run in turn. A failure ends only its own cycle, and an empty
  // result counts as success, so the last one logs no error.
  for (const FakeInstance* instance : {&extractFails, &calculateFails, &storeFails, &empty}) {
    performCalculationETL(*instance, *store, GetParam());
  }
  EXPECT_THAT(ErrorsOf(capture),
              ElementsAre("Failed to extract required device properties for Extractor | device "
                          "COCE_IVG not present",
                          "Failed to calculate required device properties for Calculator | "
                          "parsing \"x\": invalid syntax",
                          "Failed to store device properties for Storer | invalid property"));
  EXPECT_EQ(extractFails.finished.load(), 0);  // the calculation never ran
  // What was stored before the error stays; there is no rollback.
  EXPECT_EQ(Value(*store, "D", "A"), "1");
  EXPECT_EQ(Value(*store, "D", "C"), "<device property C not present>");
  EXPECT_EQ(capture.Count(Level::Debug, "Storing calculated property A with value 1 for device D"),
            1u);
}

TEST(LogicControllerTest, FailingInstancesDoNotStopTheCycle) {
  logging::Capture capture;
  auto extractFails = std::make_shared<FakeInstance>("Ring Status");
  extractFails->extract = [](const DeviceStatusStore&) {
    return support::Result<Devices>(
        support::Error("required property 'RingStatus' not available for all devices"));
  };
  // Throws instead of returning an error. The controller has to catch this, log it under a message
  // of its own and carry on with the others.
  auto thrower = std::make_shared<FakeInstance>("Thrower");
  thrower->calculate = [](const Devices&) -> support::Result<Devices> {
    throw std::runtime_error("boom");
  };
  auto good = std::make_shared<FakeInstance>("Good", Devices{{"COCE_IVG", {{"X", "7"}}}});
  ControllerHarness harness({extractFails, thrower, good});

  EXPECT_EQ(harness.Cycle(), "ready");
  EXPECT_EQ(Value(*harness.store, "COCE_IVG", "X"), "7");
  // Compared without order, since the instances of a cycle need not finish in the order of the
  // list.
  EXPECT_THAT(ErrorsOf(capture),
              ::testing::UnorderedElementsAre(
                  "Failed to extract required device properties for Ring Status | required "
                  "property 'RingStatus' not available for all devices",
                  "Calculation procedure of Thrower failed unexpectedly | boom"));
  EXPECT_EQ(capture.Count(Level::Info, "Calculations done. Triggering send."), 1u);

  // The next cycle runs normally, the thrower included.
  EXPECT_EQ(harness.Cycle(), "ready");
  // Two in total, one for each cycle: an instance that threw is not taken out of later cycles.
  EXPECT_EQ(capture.Count(Level::Error, "Calculation procedure of Thrower failed unexpectedly"),
            2u);
}

TEST(LogicControllerTest, OneReadyPerTriggerAfterEveryInstanceEnded) {
  logging::Capture capture;
  // The same objects are held twice: here with their own type, to read the counters, and in
  // instances as the const base type the controller takes.
  std::vector<std::shared_ptr<FakeInstance>> fakes;
  std::vector<std::shared_ptr<const LogicInstance>> instances;
  for (const char* name : {"Ring Status", "Port Drop", "Port Alignment", "CPU Load Fault"}) {
    fakes.push_back(std::make_shared<FakeInstance>(name, Devices{{name, {{"P", "v"}}}}));
    instances.push_back(fakes.back());
  }
  ControllerHarness harness(instances);

  // The text of a trigger does not matter, not even when it is empty.
  const std::vector<std::string> triggers = {"calculate", "", "anything"};
  for (std::size_t cycle = 1; cycle <= triggers.size(); ++cycle) {
    EXPECT_EQ(harness.Cycle(triggers[cycle - 1]), "ready");
    // Checked straight after "ready": a lower count would mean it came too early, a higher one
    // that an instance ran twice.
    for (const auto& fake : fakes) EXPECT_EQ(fake->finished.load(), static_cast<int>(cycle));
  }
  EXPECT_FALSE(harness.loop.HasWaitingSender(harness.ready));  // no extra "ready" was offered

  // Per cycle: four "Starting" lines (in any order), then one "Calculations done" line after all
  // four procedures have stored their results.
  int starts = 0, stores = 0, done = 0;
  // Walks the log in order with running counts. At the second "Calculations done" line, for
  // example, exactly 8 starts and 8 stores must lie behind it.
  for (const auto& e : capture.Entries()) {
    if (e.message.starts_with("Starting ")) {
      EXPECT_EQ(e.level, Level::Debug);
      ++starts;
    } else if (e.message.starts_with("Storing calculated property P with value v")) {
      ++stores;
    } else if (e.message == "Calculations done. Triggering send.") {
      EXPECT_EQ(e.level, Level::Info);
      ++done;
      EXPECT_EQ(starts, 4 * done);
      EXPECT_EQ(stores, 4 * done);
    }
  }
  EXPECT_EQ(done, 3);
  for (const char* name : {"Ring Status", "Port Drop", "Port Alignment", "CPU Load Fault"}) {
    EXPECT_EQ(
        capture.Count(Level::Debug, std::string("Starting ") + name + " calculation procedure"),
        3u);
  }
  EXPECT_TRUE(ErrorsOf(capture).empty());
}

TEST(LogicControllerTest, EmptyInstanceListStillHandsOverReady) {
  logging::Capture capture;
  // With no instance to wait for, a cycle must still answer, or whoever waits for "ready" would
  // hang. The second cycle shows that the controller keeps running.
  ControllerHarness harness({});
  EXPECT_EQ(harness.Cycle(), "ready");
  EXPECT_EQ(harness.Cycle(), "ready");
  EXPECT_EQ(capture.Count(Level::Info, "Calculations done. Triggering send."), 2u);
}

TEST(LogicControllerTest, ReturnsWhenAQueueIsClosed) {
  logging::Capture capture;
  auto store = device_status_store::NewDeviceStatusStore(std::chrono::seconds(1));
  auto instance = std::make_shared<FakeInstance>("A");
  const std::vector<std::shared_ptr<const LogicInstance>> instances = {instance};
  // Outlives the queues of both blocks, which use its context. The harness is not used here
  // because it closes both queues together, while each block closes just one.
  support::LoopThread loop;
  {
    // No trigger will come: the controller returns without calculating.
    support::Channel<std::string> trigger(loop.context(), 0), ready(loop.context(), 0);
    auto controller = loop.Spawn(LogicController(*store, instances, support::CycleMode::kKept,
                                                 trigger, ready, support::UnwatchedChain()));
    loop.Close(trigger);
    // The time limit turns a controller that never returns into a failure; calling get() straight
    // away would block the test instead.
    ASSERT_EQ(controller.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_NO_THROW(controller.get());
    EXPECT_EQ(instance->finished, 0);
  }
  {
    // "ready" cannot be handed over: the cycle ran, then the controller returns.
    support::Channel<std::string> trigger(loop.context(), 0), ready(loop.context(), 0);
    auto controller = loop.Spawn(LogicController(*store, instances, support::CycleMode::kKept,
                                                 trigger, ready, support::UnwatchedChain()));
    ASSERT_TRUE(loop.Send(trigger, std::string("calculate")));
    // Nothing receives from ready in this block, so the handover cannot succeed whether the close
    // comes during the calculation or after it.
    loop.Close(ready);
    ASSERT_EQ(controller.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_NO_THROW(controller.get());
    // The instance is shared by both blocks; the first left the count at 0, so this one run comes
    // from the second.
    EXPECT_EQ(instance->finished, 1);
  }
  // The line is logged before "ready" is handed over, so the second block adds one although its
  // handover fails. Closed queues are a normal end and leave no error in the log.
  EXPECT_EQ(capture.Count(Level::Info, "Calculations done. Triggering send."), 1u);
  EXPECT_THAT(ErrorsOf(capture), ::testing::IsEmpty());
}

}  // namespace
}  // namespace logic_generic
