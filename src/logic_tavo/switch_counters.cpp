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

namespace {

// The device with its one new property.
logic_generic::TempDevice totalOf(
    std::string_view deviceName, int64_t total,
    const std::function<std::string_view(std::string_view deviceName)>& outputName) {
  return {std::string(deviceName),
          {logic_generic::TempProperty{std::string(outputName(deviceName)),
                                       std::to_string(total)}}};
}

}  // namespace

support::Result<int64_t> sumOfValues(const std::vector<logic_generic::TempProperty>& properties) {
  int64_t total = 0;
  for (const auto& property : properties) {
    const support::Result<int64_t> value = support::ParseInt64(property.Value);
    if (!value.ok()) return value.error();
    total = support::WrappingAdd(total, value.value());
  }
  return total;
}

support::Result<std::vector<logic_generic::TempDevice>> sumPerDevice(
    const std::vector<logic_generic::TempDevice>& devices,
    const std::function<std::string_view(std::string_view deviceName)>& outputName) {
  std::vector<logic_generic::TempDevice> result;
  result.reserve(devices.size());
  for (const auto& device : devices) {
    const support::Result<int64_t> total = sumOfValues(device.Properties);
    if (!total.ok()) return total.error();
    result.push_back(totalOf(device.DeviceIdentification, total.value(), outputName));
  }
  return result;
}

support::Result<std::vector<logic_generic::TempDevice>> SwitchTotals::Update(
    const device_status_store::DeviceStatusStore& deviceStatusStore, const Extract& extract,
    const OutputName& outputName) const {
  std::vector<logic_generic::TempDevice> result;
  support::Error firstError;
  support::MutexLock lock(mutex);
  deviceStatusStore.VisitDevicesWithFilter(
      isSwitchFamilyDevice, [&](const device_status_store::Device& device) {
        auto it = totals.find(device.Name);
        // Revision 0 is a device that no store has stamped: it is summed every time.
        if (it == totals.end() || it->second.revision != device.Revision ||
            device.Revision == 0) {
          Total total{device.Revision, sumOfValues(extract(device).Properties)};
          it = totals.insert_or_assign(device.Name, std::move(total)).first;
        }
        const support::Result<int64_t>& sum = it->second.sum;
        if (!firstError.ok()) return;
        if (!sum.ok()) {
          firstError = sum.error();
          return;
        }
        result.push_back(totalOf(device.Name, sum.value(), outputName));
      });
  if (!firstError.ok()) return firstError;
  return result;
}

}  // namespace logic_tavo
