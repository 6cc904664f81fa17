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
                std::shared_ptr<const hal_generic::Validator> halValidator);

  // The loader task (a coroutine on the chain's io_context): take a message, store it, hand
  // "calculate" on; forever. Returns only when one of the queues is closed.
  boost::asio::awaitable<void> DeviceStatusLoader();

  // Writes one message into the store; every failure is logged and skipped.
  void StoreReceivedProperties(const DeviceStatusMessage& message);

  // From now on every stored message reports the availability of its devices to chain, and the
  // loader's liveness is kept there. Set before the loader task starts.
  void SetWatch(watch::Chain* chain) { this->chain = chain; }

 private:
  std::shared_ptr<device_status_store::DeviceStatusStore> deviceStatusStore;
  support::Channel<DeviceStatusMessage>& incomingDeviceStatusChannel;
  support::Channel<std::string>& triggerCalculationChannel;
  std::shared_ptr<const hal_generic::Validator> halValidator;
  watch::Chain* chain = nullptr;
};

std::shared_ptr<GenericLoader> NewLoader(
    std::shared_ptr<device_status_store::DeviceStatusStore> deviceStatusStore,
    support::Channel<DeviceStatusMessage>& incomingDeviceStatusChannel,
    support::Channel<std::string>& triggerCalculationChannel,
    std::shared_ptr<const hal_generic::Validator> halValidator);

}  // namespace device_status
