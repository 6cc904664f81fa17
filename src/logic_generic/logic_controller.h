#pragma once
// The logic controller: after every trigger it runs every logic instance once, all of them at
// the same time, against the device status store, and then hands "ready" on.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "device_status_store/store.h"
#include "logic_generic/logic_instance.h"
#include "support/channel.h"
#include "support/cycle_mode.h"
#include "support/error.h"
#include "watch/chain.h"

namespace logic_generic {

// The controller's task (a coroutine on the chain's io_context). Per item taken from
// triggerCalculationChannel (its content is ignored) it runs one cycle: every instance's
// calculation procedure as a task of its own on the same io_context, all started together,
// waits until all have ended, logs "Calculations done. Triggering send." and puts "ready" into
// calculationsReadyChannel. An instance that throws is logged at error level and still ends its
// part of the cycle. Returns only when the trigger queue is closed or "ready" cannot be handed
// over because the ready queue was closed. chain counts and times every cycle and keeps the
// controller's liveness.
boost::asio::awaitable<void> LogicController(
    device_status_store::DeviceStatusStore& deviceStatusStore,
    std::vector<std::shared_ptr<const LogicInstance>> logicInstances, support::CycleMode mode,
    support::Channel<std::string>& triggerCalculationChannel,
    support::Channel<std::string>& calculationsReadyChannel, watch::Chain& chain);

// Extract, calculate and store for one instance; every failure is logged at error level. The two
// first steps are, kept, the instance's ExtractAndCalculate, which may reuse what earlier cycles
// computed, and, from scratch, extractAndCalculateFromScratch, which stores (and logs) every
// property the calculation gives.
void performCalculationETL(const LogicInstance& logicInstance,
                           device_status_store::DeviceStatusStore& deviceStatusStore,
                           support::CycleMode mode);

// Writes every property of the list (online true), in list order; stops at, and returns, the
// first error of the store.
support::Error storeProperties(const std::vector<TempDevice>& calculatedProperties,
                               device_status_store::DeviceStatusStore& deviceStatusStore);

}  // namespace logic_generic
