/*
 * Totals the CRC alignment counters of each switch in two ways that share one name test and one
 * output name. ExtractRequiredProperties collects the matching counters and CalculateNewProperties
 * sums them without keeping state, while ExtractAndCalculate does both in one step through the
 * SwitchTotals member, which remembers values between calls.
 */
#include "logic_tavo/port_alignment.h"

#include <string>
#include <string_view>

#include "logic_tavo/switch_counters.h"
#include "tavo_names/tavo_names.h"

namespace logic_tavo {

namespace {
constexpr std::string_view kBase = tavo_names::kPortCrcAlignmentBase;
// Lacks the full stop that ends kBase, so a total written back to the switch is not counted as an
// input of the next one.
constexpr std::string_view kOutputProperty = tavo_names::kPortCrcAlignmentTotal;
}  // namespace

std::string PortAlignment::GetName() const { return "Port Alignment"; }

logic_generic::TempDevice extractPortAlignmentFromDevice(
    const device_status_store::Device& device) {
  return extractMatchingProperties(device,
                                   [](std::string_view name) { return containsBase(name, kBase); });
}

support::Result<std::vector<logic_generic::TempDevice>> PortAlignment::ExtractRequiredProperties(
    const device_status_store::DeviceStatusStore& deviceStatusStore) const {
  return extractFromSwitches(deviceStatusStore, extractPortAlignmentFromDevice);
}

support::Result<std::vector<logic_generic::TempDevice>> PortAlignment::CalculateNewProperties(
    const std::vector<logic_generic::TempDevice>& requiredProperties) const {
  return sumPerDevice(requiredProperties, [](std::string_view) { return kOutputProperty; });
}

logic_generic::Calculation PortAlignment::ExtractAndCalculate(
    const device_status_store::DeviceStatusStore& deviceStatusStore) const {
  return {totals.Update(
      deviceStatusStore,
      [](std::string_view, std::string_view propertyName) {
        // Must accept the same names as the test in extractPortAlignmentFromDevice, or the two
        // ways would give different totals.
        return containsBase(propertyName, kBase);
      },
      [](std::string_view) { return kOutputProperty; })};
}

}  // namespace logic_tavo
