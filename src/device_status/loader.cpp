#include "device_status/loader.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <utility>
#include <vector>

#include "logging/logging.h"

namespace device_status {

GenericLoader::GenericLoader(
    std::shared_ptr<device_status_store::DeviceStatusStore> deviceStatusStore,
    support::Channel<DeviceStatusMessage>& incomingDeviceStatusChannel,
    support::Channel<std::string>& triggerCalculationChannel,
    std::shared_ptr<const hal_generic::Validator> halValidator, watch::Chain& chain)
    : deviceStatusStore(std::move(deviceStatusStore)),
      incomingDeviceStatusChannel(incomingDeviceStatusChannel),
      triggerCalculationChannel(triggerCalculationChannel),
      halValidator(std::move(halValidator)),
      chain(chain) {}

std::shared_ptr<GenericLoader> NewLoader(
    std::shared_ptr<device_status_store::DeviceStatusStore> deviceStatusStore,
    support::Channel<DeviceStatusMessage>& incomingDeviceStatusChannel,
    support::Channel<std::string>& triggerCalculationChannel,
    std::shared_ptr<const hal_generic::Validator> halValidator, watch::Chain& chain) {
  return std::make_shared<GenericLoader>(std::move(deviceStatusStore), incomingDeviceStatusChannel,
                                         triggerCalculationChannel, std::move(halValidator), chain);
}

boost::asio::awaitable<void> GenericLoader::DeviceStatusLoader() {
  using boost::asio::as_tuple;
  using boost::asio::use_awaitable;
  for (;;) {
    auto [takeErr, message] =
        co_await incomingDeviceStatusChannel.async_receive(as_tuple(use_awaitable));
    if (takeErr) co_return;
    {
      // The guard ends with this block, before the send below, so waiting for room in the trigger
      // queue does not count as work on the message.
      const watch::BusyWith busy(chain.loader);
      StoreReceivedProperties(message);
    }
    logging::Info("Received properties have been stored. Triggering sending and calculation.");
    auto [putErr] = co_await triggerCalculationChannel.async_send(
        boost::system::error_code(), std::string("calculate"), as_tuple(use_awaitable));
    // The message is in the store by now; a closed trigger queue ends the task but undoes nothing.
    if (putErr) co_return;
  }
}

void GenericLoader::StoreReceivedProperties(const DeviceStatusMessage& message) {
  std::size_t discarded = 0;  // properties of this message that were not stored
  std::vector<device_status_store::PropertyUpdate> updates;
  std::vector<std::size_t> refused;  // of the device's properties: those not stored, in order
  const auto storedAt = std::chrono::system_clock::now();
  const bool debug = logging::Enabled(logging::Level::Debug);
  for (const ReceivedDevice& device : message.Device) {
    chain.DeviceReported(device.DeviceIdentification, device.DeviceIsAvailable, storedAt);
    if (!device.DeviceIsAvailable) {
      logging::Info("Device {} is offline", device.DeviceIdentification);
      const support::Error err =
          deviceStatusStore->SetDeviceAvailability(device.DeviceIdentification, false);
      if (!err.ok()) {
        logging::WithError(err).Error("failed to set device availability");
      }
      continue;
    }
    // The accepted properties of a device go into the store in one write; the log lines follow,
    // in the order of the properties, so that no reader of the store waits for the log outputs.
    updates.clear();
    refused.clear();
    for (std::size_t i = 0; i < device.DeviceProperty.size(); ++i) {
      const ReceivedDeviceProperty& property = device.DeviceProperty[i];
      if (halValidator->ShouldStore(device.DeviceIdentification, property.PropertyName)) {
        updates.push_back(
            {property.PropertyName, property.PropertyValue, property.PropertyIsAvailable});
      } else {
        refused.push_back(i);
      }
    }
    const device_status_store::FailedUpdates failed =
        updates.empty()
            ? device_status_store::FailedUpdates()
            : deviceStatusStore->SetDeviceProperties(device.DeviceIdentification, updates);
    // Without a debug line, a discarded property or a failure, the device has nothing to log.
    if (!debug && failed.empty() && refused.empty()) continue;
    std::size_t update = 0;
    auto nextFailure = failed.begin();
    auto nextRefused = refused.begin();
    for (std::size_t i = 0; i < device.DeviceProperty.size(); ++i) {
      const ReceivedDeviceProperty& property = device.DeviceProperty[i];
      if (nextRefused != refused.end() && *nextRefused == i) {
        ++nextRefused;
        if (++discarded <= kDiscardLinesPerMessage) {
          logging::Error(
              "discarding property {}: no HAL translation available and not used in calculations",
              property.PropertyName);
        }
        continue;
      }
      logging::Debug("Storing property {} with value {}", property.PropertyName,
                     property.PropertyValue);
      if (nextFailure != failed.end() && nextFailure->first == update) {
        logging::WithError(nextFailure->second).Error("failed to set property");
        ++nextFailure;
      }
      ++update;
    }
  }
  if (discarded > kDiscardLinesPerMessage) {
    logging::Error(
        "discarding {} more properties of this message: no HAL translation available and not "
        "used in calculations",
        discarded - kDiscardLinesPerMessage);
  }
}

}  // namespace device_status
