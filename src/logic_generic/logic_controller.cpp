/*
 * Turns each received trigger into one calculation cycle and then passes a message on to the next
 * stage. Control runs from the channel loop through one posted task per instance to the extract,
 * calculate and store steps, which all work on the same store. Failures of a step are returned as
 * values and logged where the result is stored, while exceptions are caught at the edge of the
 * task. One failing instance therefore costs only its own results, and the cycle still completes.
 */
#include "logic_generic/logic_controller.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <utility>

#include "logging/logging.h"

namespace logic_generic {

namespace {

// Runs one instance's calculation procedure and never lets an exception escape.
void runCalculationTask(const LogicInstance& logicInstance,
                        device_status_store::DeviceStatusStore& deviceStatusStore,
                        support::CycleMode mode) {
  // Declared outside the try block so that both handlers can print it; the placeholder is what
  // they show when GetName itself throws.
  std::string name = "<unnamed>";
  try {
    name = logicInstance.GetName();
    logging::Debug("Starting {} calculation procedure", name);
    performCalculationETL(logicInstance, deviceStatusStore, mode);
  } catch (const std::exception& e) {
    logging::WithError(support::Error(e.what()))
        .Error("Calculation procedure of {} failed unexpectedly", name);
  } catch (...) {
    logging::WithError(support::Error("unknown exception"))
        .Error("Calculation procedure of {} failed unexpectedly", name);
  }
}

// Runs one cycle: every instance as a task of its own on the controller's io_context, started
// together; returns when the last has ended. On one thread the tasks take turns rather than run
// in parallel: a whole cycle on the largest fleet's store takes a fraction of a millisecond, far
// less than two thread hand-offs a message would cost.
boost::asio::awaitable<void> runCycle(
    device_status_store::DeviceStatusStore& deviceStatusStore,
    const std::vector<std::shared_ptr<const LogicInstance>>& logicInstances,
    support::CycleMode mode) {
  if (logicInstances.empty()) co_return;
  const auto executor = co_await boost::asio::this_coro::executor;
  std::size_t running = logicInstances.size();
  // An expiry at the maximum time point means the timer does not fire by itself. It serves as an
  // event: cancelling it is what wakes the waiting coroutine.
  boost::asio::steady_timer allEnded(executor, boost::asio::steady_timer::time_point::max());
  for (const auto& instance : logicInstances) {
    // Posting defers each task until this coroutine suspends below, so on one thread the cancel
    // cannot come before the wait has started. The references to running and allEnded stay valid
    // because the coroutine frame lives until the count reaches zero. The raw pointer is copied
    // because the loop variable is gone by the time the task runs.
    boost::asio::post(executor, [&, instance = instance.get()] {
      // A null entry does no work but still counts down; leaving it out of the count would keep
      // the cycle waiting forever.
      if (instance != nullptr) runCalculationTask(*instance, deviceStatusStore, mode);
      if (--running == 0) allEnded.cancel();
    });
  }
  // The wait ends with a cancellation error, which as_tuple delivers as an ignored value instead
  // of throwing it.
  co_await allEnded.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

}  // namespace

boost::asio::awaitable<void> LogicController(
    device_status_store::DeviceStatusStore& deviceStatusStore,
    std::vector<std::shared_ptr<const LogicInstance>> logicInstances, support::CycleMode mode,
    support::Channel<std::string>& triggerCalculationChannel,
    support::Channel<std::string>& calculationsReadyChannel, watch::Chain& chain) {
  using boost::asio::as_tuple;
  using boost::asio::use_awaitable;
  for (;;) {
    auto [takeErr, trigger] =
        co_await triggerCalculationChannel.async_receive(as_tuple(use_awaitable));
    if (takeErr) co_return;
    // Begin and End enclose the cycle alone, so time spent idle for a trigger or handing over the
    // result falls outside them.
    chain.logic.Begin();
    const auto started = std::chrono::steady_clock::now();
    co_await runCycle(deviceStatusStore, logicInstances, mode);
    chain.CycleEnded(std::chrono::steady_clock::now() - started);
    chain.logic.End();
    logging::Info("Calculations done. Triggering send.");
    // The next trigger is not taken until this send completes.
    auto [putErr] = co_await calculationsReadyChannel.async_send(
        boost::system::error_code(), std::string("ready"), as_tuple(use_awaitable));
    if (putErr) co_return;
  }
}

Calculation LogicInstance::ExtractAndCalculate(
    const device_status_store::DeviceStatusStore& deviceStatusStore) const {
  // An instance without an override thus computes the same way in both modes.
  return extractAndCalculateFromScratch(*this, deviceStatusStore);
}

Calculation extractAndCalculateFromScratch(const LogicInstance& logicInstance,
                                           const device_status_store::DeviceStatusStore& store) {
  support::Result<std::vector<TempDevice>> requiredProperties =
      logicInstance.ExtractRequiredProperties(store);
  if (!requiredProperties.ok()) {
    // The step travels with the error so that storeCalculation can choose the matching log line.
    return {requiredProperties.error(), Calculation::Step::kExtract};
  }
  return {logicInstance.CalculateNewProperties(requiredProperties.value()),
          Calculation::Step::kCalculate};
}

namespace {

// Logs the failed step, or stores the new properties.
void storeCalculation(const std::string& name, const Calculation& calculation,
                      device_status_store::DeviceStatusStore& deviceStatusStore) {
  if (!calculation.properties.ok()) {
    if (calculation.failedStep == Calculation::Step::kExtract) {
      logging::WithError(calculation.properties.error())
          .Error("Failed to extract required device properties for {}", name);
    } else {
      logging::WithError(calculation.properties.error())
          .Error("Failed to calculate required device properties for {}", name);
    }
    // Nothing is written for a failed step, so this instance's properties from earlier cycles stay
    // in the store as they were.
    return;
  }
  const support::Error storeErr =
      storeProperties(calculation.properties.value(), deviceStatusStore);
  if (!storeErr.ok()) {
    logging::WithError(storeErr).Error("Failed to store device properties for {}", name);
  }
}

}  // namespace

void performCalculationETL(const LogicInstance& logicInstance,
                           device_status_store::DeviceStatusStore& deviceStatusStore,
                           support::CycleMode mode) {
  // The calculation is an argument, so it is finished before the first property is written; an
  // instance never reads its own half-stored results.
  storeCalculation(logicInstance.GetName(),
                   mode == support::CycleMode::kKept
                       ? logicInstance.ExtractAndCalculate(deviceStatusStore)
                       : extractAndCalculateFromScratch(logicInstance, deviceStatusStore),
                   deviceStatusStore);
}

support::Error storeProperties(const std::vector<TempDevice>& calculatedProperties,
                               device_status_store::DeviceStatusStore& deviceStatusStore) {
  for (const TempDevice& device : calculatedProperties) {
    for (const TempProperty& property : device.Properties) {
      logging::Debug("Storing calculated property {} with value {} for device {}", property.Name,
                     property.Value, device.DeviceIdentification);
      support::Error err = deviceStatusStore.SetDeviceProperty(device.DeviceIdentification,
                                                               property.Name, property.Value, true);
      // There is no rollback. If the second of three properties fails, the first stays stored and
      // the third is not attempted, even when it belongs to another device.
      if (!err.ok()) return err;
    }
  }
  return support::Error();
}

}  // namespace logic_generic
