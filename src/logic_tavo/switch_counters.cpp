/*
 * Adds up the counters of each switch, either from scratch or by following changes.
 * extractFromSwitches and sumPerDevice form the stateless path: one collects, the other parses and
 * sums. SwitchTotals::Update reaches the same sums from a table kept under a mutex, using
 * revisions to find what changed and Total::Set to exchange single values. Both paths answer with
 * an error instead of totals when a counted value is not an integer.
 */
#include "logic_tavo/switch_counters.h"

#include <cstdint>
#include <iterator>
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

support::Result<std::vector<logic_generic::TempDevice>> sumPerDevice(
    const std::vector<logic_generic::TempDevice>& devices,
    const std::function<std::string_view(std::string_view deviceName)>& outputName) {
  std::vector<logic_generic::TempDevice> result;
  result.reserve(devices.size());
  for (const auto& device : devices) {
    // A device without properties keeps this zero and still gets an output property, with the
    // value "0".
    int64_t total = 0;
    for (const auto& property : device.Properties) {
      const support::Result<int64_t> value = support::ParseInt64(property.Value);
      // One bad value discards the totals already made for earlier devices too.
      if (!value.ok()) return value.error();
      // Signed overflow is undefined in C++, so the addition goes through a helper that wraps: the
      // largest int64_t plus 1 gives the smallest.
      total = support::WrappingAdd(total, value.value());
    }
    result.push_back(totalOf(device.DeviceIdentification, std::to_string(total), outputName));
  }
  return result;
}

void SwitchTotals::Total::Set(std::string_view name, std::string_view value) {
  auto old = values.find(name);
  if (old != values.end()) {
    // The old value leaves the sum before the new one is parsed, so the sum is right even if
    // parsing fails. With a sum of 10, a change from 4 to 7 gives 10 - 4 + 7 = 13.
    sum = support::WrappingSub(sum, old->second);
  } else if (const auto failure = failures.find(name); failure != failures.end()) {
    failures.erase(failure);
  }
  support::Result<int64_t> parsed = support::ParseInt64(value);
  if (!parsed.ok()) {
    // The old value is already out of the sum, so its entry must go too, or the next Set would
    // subtract it again.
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
  std::vector<logic_generic::TempDevice> result;
  support::Error firstError;
  // Held until the return, so that two callers cannot interleave their changes to the table during
  // a visit.
  support::MutexLock lock(mutex);
  // The store lends the switches in name order, the table's order: each is found at the entry
  // after the last one, unless it is new.
  auto next = totals.begin();
  deviceStatusStore.VisitDevicesWithFilter(
      tavo_names::IsSwitch, [&](const device_status_store::Device& device) REQUIRES(mutex) {
        auto it = next;
        if (it == totals.end() || it->first != device.Name) {
          // With A and C in the table and a new switch B, next points to C when B arrives. B is
          // inserted, and the step after it leads to C again.
          it = totals.try_emplace(device.Name).first;
        }
        next = std::next(it);
        Total& total = it->second;
        // A namesake from another store starts afresh; so does, every time, a device that no
        // store has stamped (revision 0).
        if (device.Revision == 0 || total.firstRevision != device.FirstRevision) {
          // The fresh revision of 0 makes the loop below take in all the device's properties
          // again.
          total = Total();
          total.firstRevision = device.FirstRevision;
        }
        if (total.revision != device.Revision || device.Revision == 0) {
          for (const auto& [name, property] : device.Properties) {
            // If the last look was at revision 7, a property stamped 5 is skipped and one stamped
            // 8 is taken.
            const bool changed = property.Revision > total.revision || property.Revision == 0;
            if (changed && counts(device.Name, name)) total.Set(name, property.Value);
          }
          // Moves on after the loop, which still compares against the previous revision.
          total.revision = device.Revision;
          total.text = std::to_string(total.sum);
          total.stored = false;
        }
        // Comes after the table work, so later switches are brought up to date even in a cycle
        // that ends in an error.
        if (!firstError.ok()) return;
        if (!total.failures.empty()) {
          firstError = total.failures.begin()->second;
          return;
        }
        if (total.stored) return;
        const auto stored = device.Properties.find(outputName(device.Name));
        if (stored != device.Properties.end() && stored->second.Online &&
            stored->second.Value == total.text) {
          total.stored = true;
          return;
        }
        // A total that the store does not yet show is handed out again in each cycle, even if the
        // switch has not changed.
        result.push_back(totalOf(device.Name, total.text, outputName));
      });
  if (!firstError.ok()) return firstError;
  return result;
}

}  // namespace logic_tavo
