#pragma once
// The device status loader: takes each received message, writes it into the store (properties
// the validator accepts; unavailable devices are marked offline) and then triggers one
// calculation cycle.
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <string>

#include "device_status/message.h"
#include "device_status_store/store.h"
#include "hal_generic/interfaces.h"
#include "support/channel.h"
#include "watch/chain.h"

namespace device_status {

// A message can name up to DecodeLimits' properties; a sender that knows none of them must not
// flood the log: after this many "discarding property" lines, one line counts the rest.
inline constexpr std::size_t kDiscardLinesPerMessage = 100;

class GenericLoader {
 public:
  GenericLoader(std::shared_ptr<device_status_store::DeviceStatusStore> deviceStatusStore,
                support::Channel<DeviceStatusMessage>& incomingDeviceStatusChannel,
                support::Channel<std::string>& triggerCalculationChannel,
                std::shared_ptr<const hal_generic::Validator> halValidator, watch::Chain& chain);

  // The loader task (a coroutine on the chain's io_context): take a message, store it, hand
  // "calculate" on; forever. Returns only when one of the queues is closed.
  boost::asio::awaitable<void> DeviceStatusLoader();

  // Writes one message into the store; every failure is logged and skipped. The availability
  // of each device of the message is reported to the chain.
  void StoreReceivedProperties(const DeviceStatusMessage& message);

 private:
  std::shared_ptr<device_status_store::DeviceStatusStore> deviceStatusStore;
  support::Channel<DeviceStatusMessage>& incomingDeviceStatusChannel;
  support::Channel<std::string>& triggerCalculationChannel;
  std::shared_ptr<const hal_generic::Validator> halValidator;
  watch::Chain& chain;  // the devices' availability and the loader's liveness
};

std::shared_ptr<GenericLoader> NewLoader(
    std::shared_ptr<device_status_store::DeviceStatusStore> deviceStatusStore,
    support::Channel<DeviceStatusMessage>& incomingDeviceStatusChannel,
    support::Channel<std::string>& triggerCalculationChannel,
    std::shared_ptr<const hal_generic::Validator> halValidator, watch::Chain& chain);

}  // namespace device_status
