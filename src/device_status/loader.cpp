#include "device_status/loader.h"

#include <optional>
#include <utility>

#include "logging/logging.h"

namespace device_status {

GenericLoader::GenericLoader(
    std::shared_ptr<device_status_store::DeviceStatusStore> deviceStatusStore,
    support::Handoff<DeviceStatusMessage>& incomingDeviceStatusChannel,
    support::Handoff<std::string>& triggerCalculationChannel,
    std::shared_ptr<const hal_generic::Validator> halValidator)
    : deviceStatusStore(std::move(deviceStatusStore)),
      incomingDeviceStatusChannel(incomingDeviceStatusChannel),
      triggerCalculationChannel(triggerCalculationChannel),
      halValidator(std::move(halValidator)) {}

std::shared_ptr<GenericLoader> NewLoader(
    std::shared_ptr<device_status_store::DeviceStatusStore> deviceStatusStore,
    support::Handoff<DeviceStatusMessage>& incomingDeviceStatusChannel,
    support::Handoff<std::string>& triggerCalculationChannel,
    std::shared_ptr<const hal_generic::Validator> halValidator) {
  return std::make_shared<GenericLoader>(std::move(deviceStatusStore), incomingDeviceStatusChannel,
                                         triggerCalculationChannel, std::move(halValidator));
}

void GenericLoader::DeviceStatusLoader() {
  for (;;) {
    std::optional<DeviceStatusMessage> message = incomingDeviceStatusChannel.Take();
    if (!message) return;
    StoreReceivedProperties(*message);
    logging::Info("Received properties have been stored. Triggering sending and calculation.");
    if (!triggerCalculationChannel.Put("calculate")) return;
  }
}

void GenericLoader::StoreReceivedProperties(const DeviceStatusMessage& message) {
  for (const ReceivedDevice& device : message.Device) {
    if (!device.DeviceIsAvailable) {
      logging::Info("Device {} is offline", device.DeviceIdentification);
      if (support::Error err =
              deviceStatusStore->SetDeviceAvailability(device.DeviceIdentification, false)) {
        logging::WithError(err).Error("failed to set device availability");
      }
      continue;
    }
    for (const ReceivedDeviceProperty& property : device.DeviceProperty) {
      if (!halValidator->ShouldStore(device.DeviceIdentification, property.PropertyName)) {
        logging::Error(
            "discarding property {}: no HAL translation available and not used in calculations",
            property.PropertyName);
        continue;
      }
      logging::Debug("Storing property {} with value {}", property.PropertyName,
                     property.PropertyValue);
      if (support::Error err = deviceStatusStore->SetDeviceProperty(
              device.DeviceIdentification, property.PropertyName, property.PropertyValue,
              property.PropertyIsAvailable)) {
        logging::WithError(err).Error("failed to set property");
      }
    }
  }
}

}  // namespace device_status
