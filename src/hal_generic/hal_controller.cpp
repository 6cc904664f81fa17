/*
 * Turns each trigger into at most one message for the sender. The controller loop waits for a
 * trigger, lets the generator translate and generate, then logs a failure or sends the result; a
 * closed channel on either side ends it. By default the generator runs TranslateProperties and
 * then GenerateMessage, and tags the outcome with the step, which picks the log line.
 */
#include "hal_generic/hal_controller.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <utility>

#include "logging/logging.h"

namespace hal_generic {

boost::asio::awaitable<void> HalMsgGeneratorController(
    const device_status_store::DeviceStatusStore& deviceStatusStore,
    const MessageGenerator& messageGenerator,
    support::Channel<std::string>& calculationsReadyChannel,
    support::Channel<Message>& halSenderChannel, watch::Chain& chain) {
  using boost::asio::as_tuple;
  using boost::asio::use_awaitable;
  for (;;) {
    auto [takeErr, trigger] =
        co_await calculationsReadyChannel.async_receive(as_tuple(use_awaitable));
    if (takeErr) co_return;
    logging::Debug("Starting message generation procedure");

    const auto started = std::chrono::steady_clock::now();
    chain.hal.Begin();
    // Nothing is awaited between Begin and End, so the coroutine cannot be suspended inside the
    // pair.
    Generation generation = messageGenerator.TranslateAndGenerate(deviceStatusStore);
    // Only a run whose translation succeeded is timed.
    if (generation.message.ok() || generation.failedStep == Generation::Step::kGenerate) {
      // Read after both steps, so the time includes generating the message.
      chain.Translated(std::chrono::steady_clock::now() - started);
    }
    chain.hal.End();
    support::Result<std::optional<Message>>& message = generation.message;
    if (!message.ok()) {
      if (generation.failedStep == Generation::Step::kTranslate) {
        logging::WithError(message.error()).Error("Failed to translate properties");
      } else {
        logging::WithError(message.error()).Error("Failed to generate message");
      }
      // A failed run loses only its own message; the next trigger translates again.
      continue;
    }

    if (!message.value()) continue;
    auto [putErr] = co_await halSenderChannel.async_send(
        boost::system::error_code(), std::move(*message.value()), as_tuple(use_awaitable));
    if (putErr) co_return;
  }
}

Generation MessageGenerator::TranslateAndGenerate(
    const device_status_store::DeviceStatusStore& store) const {
  return translateAndGenerateFromScratch(*this, store);
}

Generation translateAndGenerateFromScratch(const MessageGenerator& generator,
                                           const device_status_store::DeviceStatusStore& store) {
  support::Result<TranslatedProperties> translated = generator.TranslateProperties(store);
  if (!translated.ok()) return {translated.error(), Generation::Step::kTranslate};
  // The step is kGenerate on success too, so message has to be checked before failedStep.
  return {generator.GenerateMessage(std::move(translated).value()), Generation::Step::kGenerate};
}

}  // namespace hal_generic
