#include "logic_tavo/port_alignment.h"

#include <cstdint>
#include <string_view>
#include <utility>

#include "support/decimal.h"

namespace logic_tavo {

namespace {
constexpr std::string_view kBase = "PortCRCAlignment.";
constexpr const char* kOutputProperty = "PortCRCAlignment";
}  // namespace

bool isSwitchFamilyDevice(std::string_view deviceName) {
  return deviceName.find("COCE_IGES") != std::string_view::npos ||
         deviceName.find("COCE_ICES") != std::string_view::npos;
}

std::string PortAlignment::GetName() const { return "Port Alignment"; }

logic_generic::TempDevice extractPortAlignmentFromDevice(
    const device_status_store::Device& device) {
  logic_generic::TempDevice result{device.Name, {}};
  // Most properties of a switch are counters: room for all of them saves the regrowth.
  result.Properties.reserve(device.Properties.size());
  for (const auto& [name, property] : device.Properties.Entries()) {
    if (containsBase(name, kBase)) {
      result.Properties.push_back(logic_generic::TempProperty{std::string(name), property->Value});
    }
  }
  return result;
}

support::Result<std::vector<logic_generic::TempDevice>> PortAlignment::ExtractRequiredProperties(
    const device_status_store::DeviceStatusStore& deviceStatusStore) const {
  std::vector<logic_generic::TempDevice> result;
  // The devices are read in place (no snapshot is kept that a later write would have to clone).
  deviceStatusStore.VisitDevicesWithFilter(
      isSwitchFamilyDevice, [&result](const device_status_store::Device& device) {
        result.push_back(extractPortAlignmentFromDevice(device));
      });
  return {std::move(result), support::Error()};
}

support::Result<std::vector<logic_generic::TempDevice>> PortAlignment::CalculateNewProperties(
    const std::vector<logic_generic::TempDevice>& requiredProperties) const {
  std::vector<logic_generic::TempDevice> result;
  result.reserve(requiredProperties.size());
  for (const auto& device : requiredProperties) {
    int64_t total = 0;
    for (const auto& property : device.Properties) {
      const auto [value, err] = support::ParseInt64(property.Value);
      if (err) return {{}, err};
      total = support::WrappingAdd(total, value);
    }
    result.push_back(logic_generic::TempDevice{device.DeviceIdentification,
                                               {{kOutputProperty, std::to_string(total)}}});
  }
  return {std::move(result), support::Error()};
}

}  // namespace logic_tavo
