#pragma once
// Port CRC alignment: per "COCE_IGES" / "COCE_ICES" device the sum of its "PortCRCAlignment."
// counters, written back as "PortCRCAlignment".
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "device_status_store/store.h"
#include "logic_generic/logic_instance.h"
#include "logic_tavo/switch_counters.h"

namespace logic_tavo {

class PortAlignment : public logic_generic::LogicInstance {
 public:
  support::Result<std::vector<logic_generic::TempDevice>> CalculateNewProperties(
      const std::vector<logic_generic::TempDevice>& requiredProperties) const override;
  // Never fails.
  support::Result<std::vector<logic_generic::TempDevice>> ExtractRequiredProperties(
      const device_status_store::DeviceStatusStore& deviceStatusStore) const override;
  std::string GetName() const override;
  // Sums again only the switches that changed since the last call.
  logic_generic::Calculation ExtractAndCalculate(
      const device_status_store::DeviceStatusStore& deviceStatusStore) const override;

 private:
  SwitchTotals totals;
};

// The device's properties whose names contain "PortCRCAlignment." (case-sensitive), with the
// device's name; an empty list when it has none.
logic_generic::TempDevice extractPortAlignmentFromDevice(const device_status_store::Device& device);

}  // namespace logic_tavo
