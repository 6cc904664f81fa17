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
};

// The device's properties whose names contain "PortCRCAlignment." (case-sensitive), with the
// device's name; an empty list when it has none.
logic_generic::TempDevice extractPortAlignmentFromDevice(const device_status_store::Device& device);

// Whether a property name holds base anywhere (case-sensitive substring test). The bases of the
// summed counters all end with '.', and such a base occurs in a name exactly when it ends at one
// of the name's dots: only the dots are looked for, and at each only the bytes before it are
// compared. A base without a final dot takes the plain search.

}  // namespace logic_tavo
