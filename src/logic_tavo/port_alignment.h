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

// Whether a property name holds base anywhere (case-sensitive substring test). The bases of the
// summed counters all end with '.', and such a base occurs in a name exactly when it ends at one
// of the name's dots: only the dots are looked for, and at each only the bytes before it are
// compared. A base without a final dot takes the plain search.
inline bool containsBase(std::string_view name, std::string_view base) {
  if (base.empty() || base.back() != '.') return name.find(base) != std::string_view::npos;
  const std::size_t n = base.size();
  for (std::size_t dot = n - 1; dot < name.size(); ++dot) {
    if (name[dot] != '.') continue;
    // Compare the n - 1 bytes before the dot from the back: names of other counters differ
    // from the base right before the dot.
    const char* text = name.data() + dot + 1 - n;
    std::size_t left = n - 1;
    while (left > 0 && text[left - 1] == base[left - 1]) --left;
    if (left == 0) return true;
  }
  return false;
}

// Whether a device name belongs to one of the two switch families ("COCE_IGES" or "COCE_ICES"
// anywhere in it, case-sensitive).
bool isSwitchFamilyDevice(std::string_view deviceName);

}  // namespace logic_tavo
