#pragma once
// CPU load fault: "CPULoadAlarm" and "CPULoadFault" of "COCE_IVG" from its five-minute average
// CPU load "CPUPercentAverage5Min".
#include <cstdint>
#include <string>
#include <vector>

#include "logic_generic/logic_instance.h"

namespace logic_tavo {

class CPULoadFault : public logic_generic::LogicInstance {
 public:
  // "CPULoadAlarm" is true above THRESHOLD_C, "CPULoadFault" from THRESHOLD_W on.
  static constexpr int64_t THRESHOLD_C = 100;
  static constexpr int64_t THRESHOLD_W = 300;

  support::Result<std::vector<logic_generic::TempDevice>> CalculateNewProperties(
      const std::vector<logic_generic::TempDevice>& requiredProperties) const override;
  support::Result<std::vector<logic_generic::TempDevice>> ExtractRequiredProperties(
      const device_status_store::DeviceStatusStore& deviceStatusStore) const override;
  std::string GetName() const override;
};

}  // namespace logic_tavo
