#include "hal_generic/hal_controller.h"

#include <utility>

#include "logging/logging.h"

namespace hal_generic {

void HalMsgGeneratorController(const device_status_store::DeviceStatusStore& deviceStatusStore,
                               const MessageGenerator& messageGenerator,
                               support::Handoff<std::string>& calculationsReadyChannel,
                               support::Handoff<Message>& halSenderChannel) {
  while (calculationsReadyChannel.Take()) {
    logging::Debug("Starting message generation procedure");

    auto [translated, translateErr] = messageGenerator.TranslateProperties(deviceStatusStore);
    if (translateErr) {
      logging::WithError(translateErr).Error("Failed to translate properties");
      continue;
    }

    auto [message, generateErr] = messageGenerator.GenerateMessage(std::move(translated));
    if (generateErr) {
      logging::WithError(generateErr).Error("Failed to generate message");
      continue;
    }

    if (message) halSenderChannel.Put(std::move(*message));
  }
}

}  // namespace hal_generic
