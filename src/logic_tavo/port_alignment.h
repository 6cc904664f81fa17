#pragma once
// Port CRC alignment: per "COCE_IGES" / "COCE_ICES" device the sum of its "PortCRCAlignment."
// counters, written back as "PortCRCAlignment".
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "device_status_store/store.h"
#include "logic_generic/logic_instance.h"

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

// Whether text holds part anywhere (case-sensitive). Tuned for the short property names walked
// on every cycle: no library call for names shorter than the part.
inline bool containsText(std::string_view text, std::string_view part) {
  if (part.empty()) return true;
  if (text.size() < part.size()) return false;
  const std::size_t last = text.size() - part.size();
  for (std::size_t i = 0; i <= last; ++i) {
    if (text[i] == part[0] && text.compare(i, part.size(), part) == 0) return true;
  }
  return false;
}

// Whether a device name belongs to one of the two switch families ("COCE_IGES" or "COCE_ICES"
// anywhere in it, case-sensitive).
bool isSwitchFamilyDevice(std::string_view deviceName);

}  // namespace logic_tavo
