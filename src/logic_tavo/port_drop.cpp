#include "logic_tavo/port_drop.h"

#include <cstdint>
#include <utility>

#include "logic_tavo/port_alignment.h"
#include "support/decimal.h"

namespace logic_tavo {

namespace {
constexpr std::string_view kIgesFamily = "COCE_IGES";
constexpr std::string_view kIcesFamily = "COCE_ICES";
}  // namespace

PortDrop::PortDrop()
    : requiredPropertyBases{{std::string(kIgesFamily), {"PortRxDrops.", "PortDrops."}},
                            {std::string(kIcesFamily), {"PortRxDrops.", "PortTxDrops."}}},
      newPropertyByDeviceType{{std::string(kIgesFamily), "PortDrops"},
                              {std::string(kIcesFamily), "PortRxTxDrops"}} {}

std::shared_ptr<PortDrop> NewPortDrop() { return std::make_shared<PortDrop>(); }

std::string PortDrop::GetName() const { return "Port Drop"; }

std::string_view PortDrop::deviceFamily(std::string_view deviceName) {
  return deviceName.find(kIgesFamily) != std::string_view::npos ? kIgesFamily : kIcesFamily;
}

const std::vector<std::string>& PortDrop::gatherPropertyBasesToExtract(
    std::string_view deviceName) const {
  return requiredPropertyBases.find(deviceFamily(deviceName))->second;
}

const std::string& PortDrop::getPortDropsPropertyNameFromDevice(std::string_view deviceName) const {
  return newPropertyByDeviceType.find(deviceFamily(deviceName))->second;
}

bool propertyHasCorrectBase(std::string_view propertyName, const std::vector<std::string>& bases) {
  for (const std::string& base : bases) {
    if (containsBase(propertyName, base)) return true;
  }
  return false;
}

logic_generic::TempDevice PortDrop::extractPropertiesForDevice(
    const device_status_store::Device& device) const {
  const std::vector<std::string>& bases = gatherPropertyBasesToExtract(device.Name);
  logic_generic::TempDevice result{device.Name, {}};
  // Most properties of a switch are counters: room for all of them saves the regrowth.
  result.Properties.reserve(device.Properties.size());
  for (const auto& [name, property] : device.Properties.Entries()) {
    if (propertyHasCorrectBase(name, bases)) {
      result.Properties.push_back(logic_generic::TempProperty{std::string(name), property->Value});
    }
  }
  return result;
}

support::Result<std::vector<logic_generic::TempDevice>> PortDrop::ExtractRequiredProperties(
    const device_status_store::DeviceStatusStore& deviceStatusStore) const {
  std::vector<logic_generic::TempDevice> result;
  // The devices are read in place (no snapshot is kept that a later write would have to clone).
  deviceStatusStore.VisitDevicesWithFilter(
      isSwitchFamilyDevice, [this, &result](const device_status_store::Device& device) {
        result.push_back(extractPropertiesForDevice(device));
      });
  return {std::move(result), support::Error()};
}

support::Result<std::vector<logic_generic::TempDevice>> PortDrop::CalculateNewProperties(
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
    result.push_back(
        logic_generic::TempDevice{device.DeviceIdentification,
                                  {{getPortDropsPropertyNameFromDevice(device.DeviceIdentification),
                                    std::to_string(total)}}});
  }
  return {std::move(result), support::Error()};
}

}  // namespace logic_tavo
