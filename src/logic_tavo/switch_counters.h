#pragma once
// What the port-drop and port-alignment calculations share: the ring switches they read, the
// test of a counter's name against a base, the extraction of a switch's matching counters and
// the sum of each switch's counters into one new property.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "device_status_store/store.h"
#include "logic_generic/logic_instance.h"
#include "support/bytes.h"
#include "support/decimal.h"
#include "support/mutex.h"

namespace logic_tavo {

// Whether name contains base. A base ending in a full stop (the usual "PortRxDrops." form) is
// found by looking only at the full stops of the name.
inline bool containsBase(std::string_view name, std::string_view base) {
  if (support::StartsWith(name, base)) return true;  // where counters' names have their base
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

// The properties of the device whose names the test accepts, with their values, in name order.
template <typename NameTest>
logic_generic::TempDevice extractMatchingProperties(const device_status_store::Device& device,
                                                    NameTest accepts) {
  logic_generic::TempDevice result{device.Name, {}};
  result.Properties.reserve(device.Properties.size());  // room for all of them: no regrowth
  for (const auto& [name, property] : device.Properties) {
    if (accepts(name)) {
      result.Properties.push_back(logic_generic::TempProperty{name, property.Value});
    }
  }
  return result;
}

// Runs extract on every switch of the store. The devices are read in place: no snapshot is kept
// that a later write would have to clone.
std::vector<logic_generic::TempDevice> extractFromSwitches(
    const device_status_store::DeviceStatusStore& deviceStatusStore,
    const std::function<logic_generic::TempDevice(const device_status_store::Device&)>& extract);

// One new property per device: the sum of the device's values (wrapping around like a 64-bit
// counter), named outputName(device name), which names a constant or an entry of a fixed table
// (the view must outlive the call). Fails on the first value that is not a decimal integer.
support::Result<std::vector<logic_generic::TempDevice>> sumPerDevice(
    const std::vector<logic_generic::TempDevice>& devices,
    const std::function<std::string_view(std::string_view deviceName)>& outputName);

// The total of every switch, kept from cycle to cycle with what it is made of: a cycle looks again
// only at the properties that changed since it last looked, and takes the old value of each out
// of the total before it adds the new one. Safe to call from several threads.
class SwitchTotals {
 public:
  // Whether the property counts towards the total of the device. Must give the same answer for
  // the same names every time.
  using Counts = std::function<bool(std::string_view deviceName, std::string_view propertyName)>;
  using OutputName = std::function<std::string_view(std::string_view deviceName)>;

  // The totals to write: what sumPerDevice(extractFromSwitches(...)) gives, one property per
  // switch in the store's order, less the totals that the store already holds with that value
  // and online; or the first error in the store's order. Leaving those out changes nothing in
  // the store: each of their writes would leave the store as it is.
  support::Result<std::vector<logic_generic::TempDevice>> Update(
      const device_status_store::DeviceStatusStore& deviceStatusStore, const Counts& counts,
      const OutputName& outputName) const;

 private:
  // One switch's total as of one revision of the switch.
  struct Total {
    uint64_t revision = 0;
    int64_t sum = 0;   // of values, wrapping around like a 64-bit counter
    std::string text;  // the sum as it is written
    // The counted properties whose value is a decimal integer, with that value...
    std::map<std::string, int64_t, std::less<>> values;
    // ... and those whose value is not, by name: the first is the error a full pass meets first.
    std::map<std::string, support::Error, std::less<>> failures;
    // The store held the total, online, at this revision.
    bool stored = false;

    // Takes the property's old value out of the sum, if it had one, and adds the new one.
    void Set(std::string_view name, std::string_view value);
  };
  mutable support::Mutex mutex;
  // Where the totals stand in the store's changes: a cycle is lent only the switches that
  // changed since the last.
  mutable device_status_store::ChangeCursor cursor GUARDED_BY(mutex);
  // By switch name, the store's order. Switches stay in the store for good, so the table holds
  // one entry per switch of the store the cursor follows.
  mutable std::map<std::string, Total, std::less<>> totals GUARDED_BY(mutex);
};

}  // namespace logic_tavo
