#pragma once
// One calculation of the logic stage, and the working records that pass between its steps.
#include <string>
#include <vector>

#include "device_status_store/store.h"
#include "support/error.h"

namespace logic_generic {

struct TempProperty {
  std::string Name;
  std::string Value;
  friend bool operator==(const TempProperty&, const TempProperty&) = default;
};

struct TempDevice {
  std::string DeviceIdentification;
  std::vector<TempProperty> Properties;
  friend bool operator==(const TempDevice&, const TempDevice&) = default;
};

// What extract and calculate yield together: the new properties, or the error of the step that
// failed (the step names the log line).
struct Calculation {
  enum class Step { kExtract, kCalculate };
  support::Result<std::vector<TempDevice>> properties;
  Step failedStep = Step::kCalculate;  // only meaningful when properties holds an error
};

class LogicInstance {
 public:
  virtual ~LogicInstance() = default;
  // Derives the new properties from the extraction's result; never touches the store.
  virtual support::Result<std::vector<TempDevice>> CalculateNewProperties(
      const std::vector<TempDevice>& requiredProperties) const = 0;
  // Reads the input properties from the store.
  virtual support::Result<std::vector<TempDevice>> ExtractRequiredProperties(
      const device_status_store::DeviceStatusStore& deviceStatusStore) const = 0;
  // Display name used in log lines.
  virtual std::string GetName() const = 0;

  // Extract, then calculate: what one cycle computes. An instance that keeps results between
  // cycles overrides it to redo only what changed in the store since its last call, with the same
  // error as extractAndCalculateFromScratch and the same result, less properties that the store
  // already holds with that value and online (storing them would change nothing).
  virtual Calculation ExtractAndCalculate(
      const device_status_store::DeviceStatusStore& deviceStatusStore) const;
};

// The two steps one after the other, with nothing kept: the reference that every
// ExtractAndCalculate must match.
Calculation extractAndCalculateFromScratch(const LogicInstance& logicInstance,
                                           const device_status_store::DeviceStatusStore& store);

}  // namespace logic_generic
