/*
 * Derives two "true"/"false" properties of one device from its CPU load, by comparing the load
 * with two thresholds. Extraction narrows the store to a single device record with a single
 * property, and calculation works on that record alone. Errors from either step are passed back to
 * the caller, so no partial result is produced.
 */
#include "logic_tavo/cpu_load_fault.h"

#include <utility>

#include "support/decimal.h"
#include "tavo_names/tavo_names.h"

namespace logic_tavo {

namespace {
constexpr std::string_view kDevice = tavo_names::kComputer;
constexpr std::string_view kLoadProperty = tavo_names::kCpuLoadInput;
}  // namespace

std::string CPULoadFault::GetName() const { return "CPU Load Fault"; }

support::Result<std::vector<logic_generic::TempDevice>> CPULoadFault::ExtractRequiredProperties(
    const device_status_store::DeviceStatusStore& deviceStatusStore) const {
  support::Result<device_status_store::Device> device = deviceStatusStore.GetDevice(kDevice);
  if (!device.ok()) return device.error();
  support::Result<device_status_store::DeviceProperty> property =
      device.value().GetPropertyByName(kLoadProperty);
  if (!property.ok()) return property.error();
  std::vector<logic_generic::TempDevice> result;
  // The property has already been fetched at this point, so the device can be given up to the
  // move.
  result.push_back(
      logic_generic::TempDevice{std::move(device).value().Name,
                                {logic_generic::TempProperty{std::string(kLoadProperty),
                                                             std::move(property).value().Value}}});
  return result;
}

support::Result<std::vector<logic_generic::TempDevice>> CPULoadFault::CalculateNewProperties(
    const std::vector<logic_generic::TempDevice>& requiredProperties) const {
  // The extraction delivers exactly one device with one property; anything less is refused
  // rather than read out of bounds.
  if (requiredProperties.empty() || requiredProperties.front().Properties.empty()) {
    return support::Error::Format("required property '{}' not available", kLoadProperty);
  }
  const support::Result<int64_t> parsed =
      support::ParseInt64(requiredProperties.front().Properties.front().Value);
  // A value that does not parse yields no properties at all, rather than a default load.
  if (!parsed.ok()) return parsed.error();
  const int64_t load = parsed.value();
  // The comparisons treat their limits differently: a load equal to THRESHOLD_W already gives
  // "true" here, while one equal to THRESHOLD_C still gives "false" below.
  const char* fault = load >= THRESHOLD_W ? "true" : "false";
  const char* alarm = load > THRESHOLD_C ? "true" : "false";
  std::vector<logic_generic::TempDevice> result;
  // Both properties are returned on every success, so a load that has dropped again replaces an
  // earlier "true" with "false".
  result.push_back(logic_generic::TempDevice{std::string(kDevice),
                                             {{std::string(tavo_names::kCpuLoadFault), fault},
                                              {std::string(tavo_names::kCpuLoadAlarm), alarm}}});
  return result;
}

}  // namespace logic_tavo
