#include "logic_tavo/switch_counters.h"

#include <cstdint>
#include <utility>

#include "support/decimal.h"
#include "tavo_names/tavo_names.h"

namespace logic_tavo {

bool isSwitchFamilyDevice(std::string_view deviceName) {
  return deviceName.find(tavo_names::kIgesFamily) != std::string_view::npos ||
         deviceName.find(tavo_names::kIcesFamily) != std::string_view::npos;
}

std::vector<logic_generic::TempDevice> extractFromSwitches(
    const device_status_store::DeviceStatusStore& deviceStatusStore,
    const std::function<logic_generic::TempDevice(const device_status_store::Device&)>& extract) {
  std::vector<logic_generic::TempDevice> result;
  result.reserve(32);  // a train's ring and its other switches, without regrowth
  deviceStatusStore.VisitDevicesWithFilter(
      isSwitchFamilyDevice,
      [&](const device_status_store::Device& device) { result.push_back(extract(device)); });
  return result;
}

support::Result<std::vector<logic_generic::TempDevice>> sumPerDevice(
    const std::vector<logic_generic::TempDevice>& devices,
    const std::function<std::string_view(std::string_view deviceName)>& outputName) {
  std::vector<logic_generic::TempDevice> result;
  result.reserve(devices.size());
  for (const auto& device : devices) {
    int64_t total = 0;
    for (const auto& property : device.Properties) {
      const support::Result<int64_t> value = support::ParseInt64(property.Value);
      if (!value.ok()) return value.error();
      total = support::WrappingAdd(total, value.value());
    }
    // Built in place: a braced list would copy each text once more.
    logic_generic::TempDevice& sum = result.emplace_back();
    sum.DeviceIdentification = device.DeviceIdentification;
    sum.Properties.push_back(logic_generic::TempProperty{
        std::string(outputName(device.DeviceIdentification)), std::to_string(total)});
  }
  return result;
}

}  // namespace logic_tavo
