#include "logic_generic/logic_controller.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "logging/logging.h"

namespace logic_generic {

namespace {

// Runs one instance's calculation procedure and never lets an exception escape.
void runCalculationTask(const LogicInstance& logicInstance,
                        device_status_store::DeviceStatusStore& deviceStatusStore) {
  std::string name = "<unnamed>";
  try {
    name = logicInstance.GetName();
    logging::Debug("Starting {} calculation procedure", name);
    performCalculationETL(logicInstance, deviceStatusStore);
  } catch (const std::exception& e) {
    logging::WithError(support::Error(e.what()))
        .Error("Calculation procedure of {} failed unexpectedly", name);
  } catch (...) {
    logging::WithError(support::Error("unknown exception"))
        .Error("Calculation procedure of {} failed unexpectedly", name);
  }
}

// One worker thread per instance, kept for the controller's whole life. RunCycle starts every
// worker on its instance and returns when all of them have finished (the completion counter).
class CalculationWorkers {
 public:
  CalculationWorkers(device_status_store::DeviceStatusStore& deviceStatusStore,
                     const std::vector<std::shared_ptr<const LogicInstance>>& logicInstances)
      : store_(deviceStatusStore) {
    workers_.reserve(logicInstances.size());
    for (const auto& instance : logicInstances) {
      workers_.emplace_back([this, instance] { work(instance.get()); });
    }
  }

  ~CalculationWorkers() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    start_.notify_all();
    // The jthreads join here.
  }

  CalculationWorkers(const CalculationWorkers&) = delete;
  CalculationWorkers& operator=(const CalculationWorkers&) = delete;

  void RunCycle() {
    std::unique_lock lock(mutex_);
    remaining_ = workers_.size();
    if (remaining_ == 0) return;
    ++cycle_;
    start_.notify_all();
    done_.wait(lock, [this] { return remaining_ == 0; });
  }

 private:
  void work(const LogicInstance* instance) {
    uint64_t seen = 0;
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        start_.wait(lock, [&] { return stopping_ || cycle_ != seen; });
        if (stopping_) return;
        seen = cycle_;
      }
      if (instance != nullptr) runCalculationTask(*instance, store_);
      std::lock_guard lock(mutex_);
      if (--remaining_ == 0) done_.notify_one();
    }
  }

  device_status_store::DeviceStatusStore& store_;
  std::mutex mutex_;
  std::condition_variable start_;
  std::condition_variable done_;
  uint64_t cycle_ = 0;
  std::size_t remaining_ = 0;
  bool stopping_ = false;
  std::vector<std::jthread> workers_;  // last: the threads end before the state above goes
};

}  // namespace

void LogicController(device_status_store::DeviceStatusStore& deviceStatusStore,
                     std::vector<std::shared_ptr<const LogicInstance>> logicInstances,
                     support::Handoff<std::string>& triggerCalculationChannel,
                     support::Handoff<std::string>& calculationsReadyChannel) {
  CalculationWorkers workers(deviceStatusStore, logicInstances);
  for (;;) {
    if (!triggerCalculationChannel.Take()) return;
    workers.RunCycle();
    logging::Info("Calculations done. Triggering send.");
    if (!calculationsReadyChannel.Put("ready")) return;
  }
}

void performCalculationETL(const LogicInstance& logicInstance,
                           device_status_store::DeviceStatusStore& deviceStatusStore) {
  const std::string name = logicInstance.GetName();
  auto [requiredProperties, extractErr] =
      logicInstance.ExtractRequiredProperties(deviceStatusStore);
  if (extractErr) {
    logging::WithError(extractErr)
        .Error("Failed to extract required device properties for {}", name);
    return;
  }
  auto [calculatedProperties, calculateErr] =
      logicInstance.CalculateNewProperties(requiredProperties);
  if (calculateErr) {
    logging::WithError(calculateErr)
        .Error("Failed to calculate required device properties for {}", name);
    return;
  }
  if (auto storeErr = storeProperties(calculatedProperties, deviceStatusStore)) {
    logging::WithError(storeErr).Error("Failed to store device properties for {}", name);
  }
}

support::Error storeProperties(const std::vector<TempDevice>& calculatedProperties,
                               device_status_store::DeviceStatusStore& deviceStatusStore) {
  for (const TempDevice& device : calculatedProperties) {
    for (const TempProperty& property : device.Properties) {
      logging::Debug("Storing calculated property {} with value {} for device {}", property.Name,
                     property.Value, device.DeviceIdentification);
      if (auto err = deviceStatusStore.SetDeviceProperty(device.DeviceIdentification, property.Name,
                                                         property.Value, true)) {
        return err;
      }
    }
  }
  return support::Error();
}

}  // namespace logic_generic
