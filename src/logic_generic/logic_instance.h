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
};

}  // namespace logic_generic
