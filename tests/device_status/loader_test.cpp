/*
 * Drives the loader over a real in-memory store and checks both what ends up stored and which
 * lines are logged. The fixture wires the store, two channels on a loop thread, a fake validator
 * and the loader together. All tests but the last call StoreReceivedProperties directly and read
 * the store back. The last one runs DeviceStatusLoader as a task and follows the handshake from
 * incoming message to trigger. Tests that check log lines create their Capture before the call
 * that writes them.
 */
#include "device_status/loader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../support/expect_ok.h"
#include "../support/unwatched_chain.h"
#include "device_status_store/in_memory_store.h"
#include "logging/capture.h"
#include "support/loop_thread.h"

namespace {

using device_status::DeviceStatusMessage;
using device_status::ReceivedDevice;
using device_status::ReceivedDeviceProperty;
using device_status_store::DeviceProperty;
using logging::Level;

// Accepts every property whose name is not in `refused`.
class FakeValidator : public hal_generic::Validator {
 public:
  explicit FakeValidator(std::set<std::string, std::less<>> refused)
      : refused_(std::move(refused)) {}
  bool ShouldStore(std::string_view, std::string_view propertyName) const override {
    return !refused_.contains(propertyName);
  }

 private:
  // The transparent comparator lets ShouldStore look up a string_view without building a
  // std::string.
  std::set<std::string, std::less<>> refused_;
};

// The texts are literals: they outlive every message that views them.
ReceivedDeviceProperty Prop(std::string_view name, std::string_view value, bool available) {
  return ReceivedDeviceProperty{name, value, available, {}};
}

DeviceStatusMessage Message(std::vector<ReceivedDevice> devices) {
  DeviceStatusMessage m;
  m.Device = std::move(devices);
  return m;
}

class LoaderTest : public ::testing::Test {
 protected:
  // The body runs before the members are destroyed, so the loop is stopped while the loader, the
  // channels and the store still exist.
  ~LoaderTest() override { loop.Stop(); }

  support::LoopThread loop;  // first: outlives the queues
  std::shared_ptr<device_status_store::InMemoryDeviceStatusStore> store =
      device_status_store::NewDeviceStatusStore(std::chrono::nanoseconds(0));
  // With capacity 0 a send completes only once a receiver takes the value; the handshake test
  // needs this to see a sender waiting.
  support::Channel<DeviceStatusMessage> incoming{loop.context(), 0};
  support::Channel<std::string> trigger{loop.context(), 0};
  // The initializer uses the members above, so this must stay declared after them. The validator
  // turns down just the name "refused"; an empty property name passes it and is refused by the
  // store instead.
  std::shared_ptr<device_status::GenericLoader> loader = device_status::NewLoader(
      store, incoming, trigger,
      std::make_shared<FakeValidator>(std::set<std::string, std::less<>>{"refused"}),
      support::UnwatchedChain());

  // Reads one property back as the store holds it. A missing device or property is recorded as a
  // failure and gives a default DeviceProperty, so the test still reaches its other checks.
  DeviceProperty Stored(const std::string& device, const std::string& property) {
    const support::Result<device_status_store::Device> d = store->GetDevice(device);
    EXPECT_OK(d);
    if (!d.ok()) return {};
    support::Result<DeviceProperty> p = d.value().GetPropertyByName(property);
    EXPECT_OK(p);
    return p.ok() ? std::move(p).value() : DeviceProperty{};
  }
};

TEST_F(LoaderTest, StoresAcceptedPropertiesWithTheirOwnFlags) {
  logging::Capture capture;
  loader->StoreReceivedProperties(Message({
      ReceivedDevice{{Prop("a", "1", true), Prop("b", "", false), Prop("refused", "x", true),
                      Prop("a", "2", true)},
                     "SW1",
                     true},
      ReceivedDevice{{Prop("a", "9", true)}, "SW2", false},  // unavailable, never stored
      ReceivedDevice{{Prop("refused", "x", true)}, "SW3", true},
  }));
  EXPECT_EQ(Stored("SW1", "a"), (DeviceProperty{"2", true}));  // the later one wins
  EXPECT_EQ(Stored("SW1", "b"), (DeviceProperty{"", false}));
  // Four entries for SW1 leave two records: both writes of a share one, and refused is dropped.
  EXPECT_EQ(store->GetDevice("SW1").value().Properties.size(), 2u);
  EXPECT_FALSE(store->GetDevice("SW2").ok());
  // No property of SW3 passed the validator, and a device comes into being only through a stored
  // property.
  EXPECT_FALSE(store->GetDevice("SW3").ok());

  EXPECT_TRUE(capture.Contains(Level::Debug, "Storing property a with value 1"));
  EXPECT_TRUE(capture.Contains(Level::Debug, "Storing property a with value 2"));
  // One line comes from SW1 and one from SW3, so the count is over the whole message.
  EXPECT_EQ(capture.Count(Level::Error,
                          "discarding property refused: no HAL translation available and not "
                          "used in calculations"),
            2u);
  EXPECT_TRUE(capture.Contains(Level::Info, "Device SW2 is offline"));
  // The store does not know SW2, so marking it unavailable fails. The loader logs that and goes on
  // to SW3.
  const auto failed = capture.Find("failed to set device availability");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, Level::Error);
  EXPECT_EQ(failed[0].error, "device doesn't exist");
}

// A message full of unknown properties writes a bounded number of lines: the first ones by name,
// then one that counts the rest; the properties it may store are still stored.
TEST_F(LoaderTest, DiscardLinesOfOneMessageAreBounded) {
  logging::Capture capture;
  ReceivedDevice flood{{}, "SW1", true};
  // The limit is per message, not per device: the 250 refused properties beyond it here and the
  // one of SW2 add up to the 251 in the closing line.
  for (std::size_t i = 0; i < device_status::kDiscardLinesPerMessage + 250; ++i) {
    flood.DeviceProperty.push_back(Prop("refused", "x", true));
  }
  // Placed behind the whole flood, so it is stored only if the loader keeps working after its
  // discard lines are used up.
  flood.DeviceProperty.push_back(Prop("a", "1", true));
  loader->StoreReceivedProperties(
      Message({flood, ReceivedDevice{{Prop("refused", "y", true)}, "SW2", true}}));
  EXPECT_EQ(Stored("SW1", "a"), (DeviceProperty{"1", true}));
  EXPECT_EQ(capture.Count(Level::Error,
                          "discarding property refused: no HAL translation available and not "
                          "used in calculations"),
            device_status::kDiscardLinesPerMessage);
  EXPECT_EQ(capture.Count(Level::Error,
                          "discarding 251 more properties of this message: no HAL translation "
                          "available and not used in calculations"),
            1u);
}

TEST_F(LoaderTest, UnavailableDeviceGoesOfflineAndComesBackPropertyByProperty) {
  loader->StoreReceivedProperties(
      Message({ReceivedDevice{{Prop("a", "1", true), Prop("b", "2", true)}, "SW1", true}}));
  // Unavailable: every stored property goes offline, values stay, the listed ones are ignored.
  loader->StoreReceivedProperties(
      Message({ReceivedDevice{{Prop("a", "new", true), Prop("c", "3", true)}, "SW1", false}}));
  EXPECT_EQ(Stored("SW1", "a"), (DeviceProperty{"1", false}));
  // The second message did not list b; it goes offline because the whole device is unavailable.
  EXPECT_EQ(Stored("SW1", "b"), (DeviceProperty{"2", false}));
  EXPECT_FALSE(store->GetDevice("SW1").value().Properties.contains("c"));
  // Available again with one property: only that one is online again.
  loader->StoreReceivedProperties(Message({ReceivedDevice{{Prop("a", "4", true)}, "SW1", true}}));
  EXPECT_EQ(Stored("SW1", "a"), (DeviceProperty{"4", true}));
  EXPECT_EQ(Stored("SW1", "b"), (DeviceProperty{"2", false}));
}

TEST_F(LoaderTest, StoreErrorsAreLoggedAndSkipped) {
  logging::Capture capture;
  // The first device fails on availability, the second on an empty property name, the third on an
  // empty device name. Property ok comes right after a failed one and must still be stored.
  loader->StoreReceivedProperties(Message({
      ReceivedDevice{{}, "", false},
      ReceivedDevice{{Prop("", "v", true), Prop("ok", "v", true)}, "SW1", true},
      ReceivedDevice{{Prop("p", "v", true)}, "", true},
  }));
  const auto availability = capture.Find("failed to set device availability");
  ASSERT_EQ(availability.size(), 1u);
  EXPECT_EQ(availability[0].error, "invalid device");
  const auto property = capture.Find("failed to set property");
  ASSERT_EQ(property.size(), 2u);
  // The errors come in message order: SW1's empty property first, then the nameless device.
  EXPECT_EQ(property[0].error, "invalid property");
  EXPECT_EQ(property[1].error, "invalid device");
  EXPECT_EQ(Stored("SW1", "ok"), (DeviceProperty{"v", true}));
}

// Without debug lines, a device's discards and failures are still written, in the order of its
// properties, and a device without either writes nothing.
TEST_F(LoaderTest, WithoutDebugLinesDiscardsAndFailuresAreStillWritten) {
  logging::Capture capture(Level::Info);
  loader->StoreReceivedProperties(Message({
      ReceivedDevice{{Prop("a", "1", true), Prop("b", "2", true)}, "SW0", true},
      ReceivedDevice{{Prop("a", "1", true), Prop("refused", "x", true)}, "SW1", true},
      ReceivedDevice{{Prop("", "v", true), Prop("ok", "v", true)}, "SW2", true},
  }));
  std::vector<std::string> lines;
  for (const logging::CapturedEntry& entry : capture.Entries()) lines.push_back(entry.message);
  // The whole list is compared, so a single line about SW0 or about a stored property would fail
  // the test.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "discarding property refused: no HAL translation available and not used "
                       "in calculations",
                       "failed to set property"}));
  EXPECT_EQ(Stored("SW2", "ok"), (DeviceProperty{"v", true}));
}

TEST_F(LoaderTest, OneTriggerPerMessageAndTheNextMessageWaitsForIt) {
  logging::Capture capture;
  std::future<void> task = loop.Spawn(loader->DeviceStatusLoader());

  // Counts the messages the loader has taken, raised as each send completes. It is atomic because
  // the test thread reads it while the loop is running.
  std::atomic<int> takenCount{0};
  loop.SendAsync(incoming, Message({}), [&] { ++takenCount; });  // an empty message triggers too
  loop.SendAsync(incoming, Message({ReceivedDevice{{Prop("a", "1", true)}, "SW1", true}}),
                 [&] { ++takenCount; });

  // The loader holds the first message's trigger; the second message waits until it is taken.
  loop.WaitUntil([&] { return trigger.ready(); });
  EXPECT_EQ(takenCount, 1);
  EXPECT_TRUE(loop.HasWaitingSender(incoming));

  EXPECT_EQ(loop.Receive(trigger), "calculate");
  EXPECT_EQ(loop.Receive(trigger), "calculate");  // after the second message was stored
  EXPECT_EQ(takenCount, 2);
  EXPECT_EQ(Stored("SW1", "a"), (DeviceProperty{"1", true}));
  EXPECT_EQ(capture.Count(Level::Info,
                          "Received properties have been stored. Triggering sending and "
                          "calculation."),
            2u);

  // The close has to come before get, which blocks until the task ends and rethrows an exception
  // that escaped it.
  loop.Close(incoming);  // ends the loader task
  task.get();
  // Closing the queue is not a message, so the loader must not be left offering a third trigger.
  EXPECT_FALSE(loop.HasWaitingSender(trigger));
}

}  // namespace
