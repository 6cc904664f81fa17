#include "logic_generic/logic_controller.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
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

// Runs the instances of every cycle at the same time: the first on the controller's own thread,
// each other one on a worker thread of its own that lives as long as the controller. RunCycle
// wakes every worker, runs the first instance, and returns when all of them have finished.
//
// The workers wait on one condition variable for the next cycle number, and the controller on
// another for the count of running workers to reach zero. (A plain mutex and condition variable
// sleep at once; the standard semaphores and atomic waits first spin and yield the processor,
// which costs more than the wake-up itself on a busy two-core machine.)
class CalculationWorkers {
 public:
  CalculationWorkers(device_status_store::DeviceStatusStore& deviceStatusStore,
                     const std::vector<std::shared_ptr<const LogicInstance>>& logicInstances)
      : store_(deviceStatusStore), instances_(logicInstances) {
    for (std::size_t i = 1; i < instances_.size(); ++i) {
      workers_.emplace_back([this, instance = instances_[i].get()] { work(instance); });
    }
  }

  ~CalculationWorkers() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    cycleStarted_.notify_all();
    workers_.clear();  // joins
  }

  CalculationWorkers(const CalculationWorkers&) = delete;
  CalculationWorkers& operator=(const CalculationWorkers&) = delete;

  void RunCycle() {
    if (instances_.empty()) return;
    {
      std::lock_guard lock(mutex_);
      ++cycle_;
      running_ = workers_.size();
    }
    cycleStarted_.notify_all();
    if (instances_.front() != nullptr) runCalculationTask(*instances_.front(), store_);
    std::unique_lock lock(mutex_);
    workersDone_.wait(lock, [this] { return running_ == 0; });
  }

 private:
  void work(const LogicInstance* instance) {
    uint64_t done = 0;  // the last cycle this worker ran
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        cycleStarted_.wait(lock, [&] { return stopping_ || cycle_ != done; });
        if (stopping_) return;
        done = cycle_;
      }
      if (instance != nullptr) runCalculationTask(*instance, store_);
      bool last = false;
      {
        std::lock_guard lock(mutex_);
        last = --running_ == 0;
      }
      if (last) workersDone_.notify_one();
    }
  }

  device_status_store::DeviceStatusStore& store_;
  const std::vector<std::shared_ptr<const LogicInstance>>& instances_;
  std::mutex mutex_;
  std::condition_variable cycleStarted_;
  std::condition_variable workersDone_;
  uint64_t cycle_ = 0;                 // guarded by mutex_
  std::size_t running_ = 0;            // guarded by mutex_
  bool stopping_ = false;              // guarded by mutex_
  std::vector<std::jthread> workers_;  // declared last: joined before the rest goes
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
