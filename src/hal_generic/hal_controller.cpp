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
    support::Channel<Message>& halSenderChannel, watch::Chain* chain) {
  using boost::asio::as_tuple;
  using boost::asio::use_awaitable;
  for (;;) {
    auto [takeErr, trigger] =
        co_await calculationsReadyChannel.async_receive(as_tuple(use_awaitable));
    if (takeErr) co_return;
    logging::Debug("Starting message generation procedure");

    const auto started = std::chrono::steady_clock::now();
    if (chain != nullptr) chain->hal.Begin();
    support::Result<TranslatedProperties> translated =
        messageGenerator.TranslateProperties(deviceStatusStore);
    if (!translated.ok()) {
      if (chain != nullptr) chain->hal.End();
      logging::WithError(translated.error()).Error("Failed to translate properties");
      continue;
    }

    support::Result<std::optional<Message>> message =
        messageGenerator.GenerateMessage(std::move(translated).value());
    if (chain != nullptr) {
      chain->Translated(std::chrono::steady_clock::now() - started);
      chain->hal.End();
    }
    if (!message.ok()) {
      logging::WithError(message.error()).Error("Failed to generate message");
      continue;
    }

    if (!message.value()) continue;
    auto [putErr] = co_await halSenderChannel.async_send(
        boost::system::error_code(), std::move(*message.value()), as_tuple(use_awaitable));
    if (putErr) co_return;
  }
}

}  // namespace hal_generic
