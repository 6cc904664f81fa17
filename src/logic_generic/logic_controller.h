#pragma once
// The logic controller: after every trigger it runs every logic instance once, all of them at
// the same time, against the device status store, and then hands "ready" on.
#include <memory>
#include <string>
#include <vector>

#include "device_status_store/store.h"
#include "logic_generic/logic_instance.h"
#include "support/error.h"
#include "support/handoff.h"

namespace logic_generic {

// The controller's task body. Per item taken from triggerCalculationChannel (its content is
// ignored) it runs one cycle: every instance's calculation procedure at the same time, the first
// on the controller's thread and each other one on a worker thread of its own (the workers live
// as long as the controller), waits until all have ended, logs
// "Calculations done. Triggering send." and puts "ready" into calculationsReadyChannel.
// An instance that throws is logged at error level and still ends its part of the cycle.
// Returns only when the trigger queue is closed or "ready" cannot be handed over because the
// ready queue was closed.
void LogicController(device_status_store::DeviceStatusStore& deviceStatusStore,
                     std::vector<std::shared_ptr<const LogicInstance>> logicInstances,
                     support::Handoff<std::string>& triggerCalculationChannel,
                     support::Handoff<std::string>& calculationsReadyChannel);

// Extract, calculate and store for one instance; every failure is logged at error level.
void performCalculationETL(const LogicInstance& logicInstance,
                           device_status_store::DeviceStatusStore& deviceStatusStore);

// Writes every property of the list (online true), in list order; stops at, and returns, the
// first error of the store.
support::Error storeProperties(const std::vector<TempDevice>& calculatedProperties,
                               device_status_store::DeviceStatusStore& deviceStatusStore);

}  // namespace logic_generic
