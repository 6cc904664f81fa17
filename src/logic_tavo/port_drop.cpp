/*
 * Totals the drop counters of each switch, where the family found in the device name selects both
 * the counters to add and the property that takes the sum. The constructor fills one table for
 * each choice and the lookups read them by family. The extract and calculate pair works without
 * memory, while ExtractAndCalculate feeds the same lookups to SwitchTotals, which keeps its values
 * between calls.
 */
#include "logic_tavo/port_drop.h"

#include "logic_tavo/switch_counters.h"
#include "tavo_names/tavo_names.h"

namespace logic_tavo {

namespace {
using tavo_names::kIcesFamily;
using tavo_names::kIgesFamily;
}  // namespace

// Both tables need an entry for each family that deviceFamily can return, because the lookups use
// the result of find without comparing it with end().
PortDrop::PortDrop()
    : requiredPropertyBases{{std::string(kIgesFamily),
                             {std::string(tavo_names::kPortRxDropsBase),
                              std::string(tavo_names::kPortDropsBase)}},
                            {std::string(kIcesFamily),
                             {std::string(tavo_names::kPortRxDropsBase),
                              std::string(tavo_names::kPortTxDropsBase)}}},
      newPropertyByDeviceType{
          {std::string(kIgesFamily), std::string(tavo_names::kPortDropsTotal)},
          {std::string(kIcesFamily), std::string(tavo_names::kPortRxTxDropsTotal)}} {}

std::shared_ptr<PortDrop> NewPortDrop() { return std::make_shared<PortDrop>(); }

std::string PortDrop::GetName() const { return "Port Drop"; }

std::string_view PortDrop::deviceFamily(std::string_view deviceName) {
  // A name with neither family in it also counts as COCE_ICES, so the lookups get a key that is in
  // the tables whatever the name is.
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
    // One match is enough, so a property whose name contains two of the bases is still taken, and
    // summed, once.
    if (containsBase(propertyName, base)) return true;
  }
  return false;
}

logic_generic::TempDevice PortDrop::extractPropertiesForDevice(
    const device_status_store::Device& device) const {
  // A reference into the instance's table, which the lambda below can hold because the table
  // outlives this call.
  const std::vector<std::string>& bases = gatherPropertyBasesToExtract(device.Name);
  return extractMatchingProperties(
      device, [&bases](std::string_view name) { return propertyHasCorrectBase(name, bases); });
}

support::Result<std::vector<logic_generic::TempDevice>> PortDrop::ExtractRequiredProperties(
    const device_status_store::DeviceStatusStore& deviceStatusStore) const {
  return extractFromSwitches(deviceStatusStore, [this](const device_status_store::Device& device) {
    return extractPropertiesForDevice(device);
  });
}

support::Result<std::vector<logic_generic::TempDevice>> PortDrop::CalculateNewProperties(
    const std::vector<logic_generic::TempDevice>& requiredProperties) const {
  // The explicit return type matters: without it the lambda would return a copy of the string, and
  // the view made from that copy would dangle. As written, the view points into
  // newPropertyByDeviceType.
  return sumPerDevice(requiredProperties, [this](std::string_view deviceName) -> std::string_view {
    return getPortDropsPropertyNameFromDevice(deviceName);
  });
}

logic_generic::Calculation PortDrop::ExtractAndCalculate(
    const device_status_store::DeviceStatusStore& deviceStatusStore) const {
  return {totals.Update(
      deviceStatusStore,
      [this](std::string_view deviceName, std::string_view propertyName) {
        // Looks up the bases for each property it is asked about. The answer depends on the two
        // names alone, as SwitchTotals requires of its test.
        return propertyHasCorrectBase(propertyName, gatherPropertyBasesToExtract(deviceName));
      },
      [this](std::string_view deviceName) -> std::string_view {
        return getPortDropsPropertyNameFromDevice(deviceName);
      })};
}

}  // namespace logic_tavo
