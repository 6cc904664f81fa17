#pragma once
// Helpers shared by the logic_tavo tests: a real store and one-line reads of it.
#include <chrono>
#include <memory>
#include <ostream>
#include <string>

#include "device_status_store/in_memory_store.h"
#include "logic_generic/logic_instance.h"

namespace logic_generic {
inline void PrintTo(const TempProperty& p, std::ostream* os) {
  *os << p.Name << "=\"" << p.Value << "\"";
}
}  // namespace logic_generic

namespace logic_tavo::testing {

inline std::shared_ptr<device_status_store::InMemoryDeviceStatusStore> NewStore() {
  return device_status_store::NewDeviceStatusStore(std::chrono::seconds(1));
}

// The stored value, or "<absent>" when the device or property is not stored.
inline std::string Stored(const device_status_store::DeviceStatusStore& store,
                          const std::string& device, const std::string& property) {
  auto [d, err] = store.GetDevice(device);
  if (err) return "<absent>";
  auto [p, perr] = d.GetPropertyByName(property);
  return perr ? "<absent>" : p.Value;
}

}  // namespace logic_tavo::testing
