/*
 * Drives the controller through scripted runs and checks which messages it hands on and what it
 * logs, then checks the validator against the same fake generator. The test thread sends one
 * trigger per script step, the controller asks the generator for a translation and a message, and
 * a collecting coroutine on the same loop stores what comes out. Shutdown follows the flow of
 * data: the trigger channel closes first, and the outgoing channel closes once the controller has
 * returned.
 */
#include "hal_generic/hal_controller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../support/unwatched_chain.h"
#include "hal_generic/validator.h"
#include "logging/capture.h"
#include "support/loop_thread.h"

namespace hal_generic {
namespace {

using logging::Level;

// Not read by the controller itself: the generator below ignores it.
class EmptyStore : public device_status_store::DeviceStatusStore {
 public:
  support::Result<device_status_store::Device> GetDevice(std::string_view) const override {
    return support::Error("unused");
  }
  void VisitDevicesWithFilter(const device_status_store::DeviceFilter&,
                              const device_status_store::DeviceVisitor&) const override {}
  void VisitAllDevices(const device_status_store::DeviceVisitor&) const override {}
  support::Error SetDeviceAvailability(std::string_view, bool) override { return {}; }
  support::Error SetDeviceProperty(std::string_view, std::string_view, std::string_view,
                                   bool) override {
    return {};
  }
  device_status_store::FailedUpdates SetDeviceProperties(
      std::string_view, const std::vector<device_status_store::PropertyUpdate>&) override {
    return {};
  }
};

// Plays one scripted outcome per run: run i translates to {"run": i}, unless the script says
// otherwise for that run.
enum class Outcome { kMessage, kNoMessage, kTranslateError, kGenerateError };

// TranslateProperties starts a run and records its outcome in current_, which GenerateMessage then
// reads. Within a run, translation must therefore come first.
class ScriptedGenerator : public MessageGenerator {
 public:
  explicit ScriptedGenerator(std::vector<Outcome> script) : script_(std::move(script)) {}

  support::Result<TranslatedProperties> TranslateProperties(
      const device_status_store::DeviceStatusStore&) const override {
    // The number advances for failing runs too, so a message shows its position in the script, not
    // how many messages came before it.
    const int run = runs_++;
    // at() throws if there are more runs than script steps, instead of reading past the end.
    current_ = script_.at(static_cast<std::size_t>(run));
    if (current_ == Outcome::kTranslateError) return support::Error("store unreadable");
    // The empty translation is what makes GenerateMessage return nullopt for this run.
    if (current_ == Outcome::kNoMessage) return TranslatedProperties();
    return TranslatedProperties{{"run", int64_t{run}}};
  }
  support::Result<std::optional<Message>> GenerateMessage(
      TranslatedProperties translated) const override {
    if (current_ == Outcome::kGenerateError) return support::Error("no encoder");
    if (translated.empty()) return std::nullopt;
    return translated;
  }
  // Independent of the script and the run counter. The three answers are a full translation, an
  // empty one without error, and an error.
  PropertyTranslation TranslateProperty(std::string_view,
                                        std::string_view propertyName) const override {
    if (propertyName == "known") return {"Field", "bool1", {}};
    if (propertyName == "stored") return {"", "", {}};
    return {"", "", support::Error("unknown")};
  }

 private:
  std::vector<Outcome> script_;
  // Mutable because the overridden methods that advance the script are const.
  mutable std::atomic<int> runs_{0};
  mutable Outcome current_ = Outcome::kMessage;
};

// A sender stand-in: keeps every message it is handed until the queue closes.
boost::asio::awaitable<void> Collect(support::Channel<Message>& toSender,
                                     std::vector<Message>& messages) {
  for (;;) {
    // as_tuple delivers the channel's closing as an error code instead of an exception, so the
    // loop can end normally.
    auto [ec, message] =
        co_await toSender.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return;
    messages.push_back(std::move(message));
  }
}

// Runs the controller over one trigger per script step and returns the messages it handed on.
std::vector<Message> RunController(const std::vector<Outcome>& script) {
  EmptyStore store;
  ScriptedGenerator generator(script);
  support::LoopThread loop;
  // With capacity 0 nothing is buffered: a send completes only when a receiver takes the value.
  support::Channel<std::string> ready(loop.context(), 0);
  support::Channel<Message> toSender(loop.context(), 0);
  auto controller = loop.Spawn(
      HalMsgGeneratorController(store, generator, ready, toSender, support::UnwatchedChain()));
  std::vector<Message> messages;
  auto sender = loop.Spawn(Collect(toSender, messages));
  // Exactly one trigger per step keeps the run number within the script.
  for (std::size_t i = 0; i < script.size(); ++i) loop.Send(ready, std::string("ready"));
  // The controller finishes the run in hand before it sees the closed queue and returns.
  loop.Close(ready);
  // The controller may still be handing on its last message, so toSender has to stay open until it
  // has returned.
  controller.get();
  loop.Close(toSender);
  // Collect writes to messages by reference; once it has ended, the vector can be returned without
  // a race.
  sender.get();
  loop.Stop();
  return messages;
}

TEST(HalMsgGeneratorController, HandsOnOneMessagePerRunInOrder) {
  logging::Capture capture;
  const auto messages = RunController({Outcome::kMessage, Outcome::kMessage, Outcome::kMessage});

  ASSERT_EQ(messages.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(messages[i], (Message{{"run", int64_t{i}}}));
  EXPECT_EQ(capture.Count(Level::Debug, "Starting message generation procedure"), 3u);
}

TEST(HalMsgGeneratorController, SkipsRunsWithoutMessageOrWithErrors) {
  logging::Capture capture;
  const auto messages = RunController(
      {Outcome::kNoMessage, Outcome::kTranslateError, Outcome::kGenerateError, Outcome::kMessage});

  ASSERT_EQ(messages.size(), 1u);
  // The three earlier runs used up numbers 0, 1 and 2, so the only message carries 3.
  EXPECT_EQ(messages[0], (Message{{"run", int64_t{3}}}));

  const auto translate = capture.Find("Failed to translate properties");
  // One entry, although three runs gave no message: the kNoMessage run must not be logged as a
  // failure.
  ASSERT_EQ(translate.size(), 1u);
  EXPECT_EQ(translate[0].level, Level::Error);
  EXPECT_EQ(translate[0].error, "store unreadable");
  const auto generate = capture.Find("Failed to generate message");
  ASSERT_EQ(generate.size(), 1u);
  EXPECT_EQ(generate[0].level, Level::Error);
  EXPECT_EQ(generate[0].error, "no encoder");
}

TEST(GenericValidator, StoresWhatTheGeneratorCanTranslate) {
  // An empty script is enough because ShouldStore is expected to need only TranslateProperty; a
  // call to TranslateProperties would throw at script_.at(0).
  const auto validator = NewValidator(std::make_shared<ScriptedGenerator>(std::vector<Outcome>{}));
  EXPECT_TRUE(validator->ShouldStore("dev", "known"));
  EXPECT_TRUE(validator->ShouldStore("dev", "stored"));  // empty assembly field, no error
  EXPECT_FALSE(validator->ShouldStore("dev", "other"));
}

}  // namespace
}  // namespace hal_generic
