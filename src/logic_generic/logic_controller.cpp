#include "logic_generic/logic_controller.h"

#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <semaphore>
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
// The completion counter is an atomic count of the workers still running; a worker wakes the
// controller only when it is the last. Each worker waits on a semaphore of its own, so a start
// wakes exactly the thread it is for.
class CalculationWorkers {
 public:
  CalculationWorkers(device_status_store::DeviceStatusStore& deviceStatusStore,
                     const std::vector<std::shared_ptr<const LogicInstance>>& logicInstances)
      : store_(deviceStatusStore), instances_(logicInstances) {
    for (std::size_t i = 1; i < instances_.size(); ++i) {
      auto worker = std::make_unique<Worker>();
      Worker& w = *worker;
      worker->thread =
          std::jthread([this, &w, instance = instances_[i].get()] { work(w, instance); });
      workers_.push_back(std::move(worker));
    }
  }

  ~CalculationWorkers() {
    stopping_.store(true, std::memory_order_relaxed);
    for (auto& worker : workers_) {
      worker->start.release();
      worker->thread.join();
    }
  }

  CalculationWorkers(const CalculationWorkers&) = delete;
  CalculationWorkers& operator=(const CalculationWorkers&) = delete;

  void RunCycle() {
    if (instances_.empty()) return;
    remaining_.store(workers_.size(), std::memory_order_relaxed);
    for (auto& worker : workers_) worker->start.release();
    if (instances_.front() != nullptr) runCalculationTask(*instances_.front(), store_);
    for (std::size_t left = remaining_.load(std::memory_order_acquire); left != 0;
         left = remaining_.load(std::memory_order_acquire)) {
      remaining_.wait(left, std::memory_order_acquire);
    }
  }

 private:
  struct Worker {
    std::binary_semaphore start{0};
    std::jthread thread;
  };

  void work(Worker& worker, const LogicInstance* instance) {
    for (;;) {
      worker.start.acquire();
      if (stopping_.load(std::memory_order_relaxed)) return;
      if (instance != nullptr) runCalculationTask(*instance, store_);
      if (remaining_.fetch_sub(1, std::memory_order_acq_rel) == 1) remaining_.notify_one();
    }
  }

  device_status_store::DeviceStatusStore& store_;
  const std::vector<std::shared_ptr<const LogicInstance>>& instances_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> remaining_{0};
  std::vector<std::unique_ptr<Worker>> workers_;  // joined in the destructor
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
