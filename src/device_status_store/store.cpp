#include "device_status_store/store.h"

#include <utility>

namespace device_status_store {

support::Result<DeviceProperty> Device::GetPropertyByName(std::string_view propertyName) const {
  if (propertyName.empty()) return {DeviceProperty{}, support::Error("invalid property")};
  const auto it = Properties.find(propertyName);
  if (it == Properties.end()) {
    return {DeviceProperty{},
            support::Error::Format("device property {} not present", propertyName)};
  }
  return {it->second, support::Error()};
}

void Device::SetProperty(const std::string& propertyName, DeviceProperty property) {
  Properties.Set(propertyName, std::move(property));
}

void Device::SetAvailabilities(bool availability) {
  // Leave a map untouched (and shared with any copies) when no flag changes.
  bool changes = false;
  for (const auto& [name, property] : Properties) {
    if (property.Online != availability) {
      changes = true;
      break;
    }
  }
  if (!changes) return;
  for (auto& [name, property] : Properties.Mutable()) property.Online = availability;
}

bool Device::IsDeviceOnline() const {
  if (Properties.empty()) return false;
  for (const auto& [name, property] : Properties) {
    if (!property.Online) return false;
  }
  return true;
}

Device NewDevice(std::string deviceId) { return Device{std::move(deviceId), PropertyMap()}; }

}  // namespace device_status_store
