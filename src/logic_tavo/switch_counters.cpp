/*
 * Sums the counters of each switch, either from nothing or by carrying totals over from call to
 * call. From nothing, extractFromSwitches collects the properties and sumPerDevice adds them up.
 * SwitchTotals::Update instead visits the changed switches and passes their changed counters to
 * Total::Set. Its totals and cursor are guarded by one mutex and belong together, as the totals
 * hold only for the store that the cursor follows.
 */
#include "logic_tavo/switch_counters.h"

#include <cstdint>
#include <utility>

#include "support/decimal.h"
#include "tavo_names/tavo_names.h"

namespace logic_tavo {

std::vector<logic_generic::TempDevice> extractFromSwitches(
    const device_status_store::DeviceStatusStore& deviceStatusStore,
    const std::function<logic_generic::TempDevice(const device_status_store::Device&)>& extract) {
  std::vector<logic_generic::TempDevice> result;
  result.reserve(32);  // a train's ring and its other switches, without regrowth
  deviceStatusStore.VisitDevicesWithFilter(
      tavo_names::IsSwitch,
      [&](const device_status_store::Device& device) { result.push_back(extract(device)); });
  return result;
}

namespace {

// The device with its one new property.
logic_generic::TempDevice totalOf(
    std::string_view deviceName, std::string total,
    const std::function<std::string_view(std::string_view deviceName)>& outputName) {
  return {std::string(deviceName),
          {logic_generic::TempProperty{std::string(outputName(deviceName)), std::move(total)}}};
}

}  // namespace

// Values "5" and "7" give "12", and a device without properties gives "0". The first value that
// does not parse ends the call with its error, and no totals are returned.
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
    result.push_back(totalOf(device.DeviceIdentification, std::to_string(total), outputName));
  }
  return result;
}

// Keeps each name in either values or failures, never both, with sum covering values alone. From a
// = 5, b = 7 and sum 12, setting a to "9" gives 12 - 5 + 9 = 16; setting it to "x" instead leaves
// 7 and moves a to failures.
void SwitchTotals::Total::Set(std::string_view name, std::string_view value) {
  auto old = values.find(name);
  if (old != values.end()) {
    sum = support::WrappingSub(sum, old->second);
  } else if (const auto failure = failures.find(name); failure != failures.end()) {
    failures.erase(failure);
  }
  support::Result<int64_t> parsed = support::ParseInt64(value);
  if (!parsed.ok()) {
    if (old != values.end()) values.erase(old);
    failures.insert_or_assign(std::string(name), parsed.error());
    return;
  }
  sum = support::WrappingAdd(sum, parsed.value());
  if (old == values.end()) old = values.emplace(std::string(name), 0).first;
  old->second = parsed.value();
}

support::Result<std::vector<logic_generic::TempDevice>> SwitchTotals::Update(
    const device_status_store::DeviceStatusStore& deviceStatusStore, const Counts& counts,
    const OutputName& outputName) const {
  support::MutexLock lock(mutex);
  // Totals kept from another store are not this store's: start afresh.
  if (!deviceStatusStore.Follows(cursor)) totals.clear();
  deviceStatusStore.VisitChangedDevices(
      cursor, tavo_names::IsSwitch, [&](const device_status_store::Device& device) REQUIRES(mutex) {
        Total& total = totals.try_emplace(device.Name).first->second;
        // A device that no store has stamped (revision 0) is summed anew every time: a store
        // that does not stamp follows no cursor, so its totals start afresh.
        if (total.revision != device.Revision || device.Revision == 0) {
          for (const auto& [name, property] : device.Properties) {
            // With a total at revision 7, a property at 5 is already in the sum and one at 9 is
            // taken. Taking a property again does no harm, as Set first removes its old value.
            const bool changed = property.Revision > total.revision || property.Revision == 0;
            if (changed && counts(device.Name, name)) total.Set(name, property.Value);
          }
          // Must follow the loop, which compares against the previous revision.
          total.revision = device.Revision;
          total.text = std::to_string(total.sum);
        }
        const auto stored = device.Properties.find(outputName(device.Name));
        // Only a visit changes this flag, so a total the store did not hold is returned at each
        // call until a visit finds it there.
        total.stored = stored != device.Properties.end() && stored->second.Online &&
                       stored->second.Value == total.text;
      });
  // A switch that did not change since it was last lent still holds what it held then.
  std::vector<logic_generic::TempDevice> result;
  for (const auto& [name, total] : totals) {
    // One unreadable counter fails the whole call, not just its switch. The entry stays, so later
    // calls fail too until Set replaces it or the totals are cleared.
    if (!total.failures.empty()) return total.failures.begin()->second;
    if (!total.stored) result.push_back(totalOf(name, total.text, outputName));
  }
  return result;
}

}  // namespace logic_tavo
