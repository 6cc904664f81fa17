#pragma once
// Helpers shared by the logic_tavo tests: a real store and one-line reads of it.
#include <chrono>
#include <memory>
#include <ostream>
#include <string>

#include "../support/expect_ok.h"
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
  const support::Result<device_status_store::Device> d = store.GetDevice(device);
  if (!d.ok()) return "<absent>";
  const support::Result<device_status_store::DeviceProperty> p =
      d.value().GetPropertyByName(property);
  return p.ok() ? p.value().Value : "<absent>";
}

}  // namespace logic_tavo::testing
