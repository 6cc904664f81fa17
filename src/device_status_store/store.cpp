/*
 * Reads and writes one Device through its PropertyMap; nothing here assigns Revision, which is
 * left to the caller.
 */
#include "device_status_store/store.h"

#include <algorithm>
#include <utility>

namespace device_status_store {

support::Result<DeviceProperty> Device::GetPropertyByName(std::string_view propertyName) const {
  if (propertyName.empty()) return support::Error("invalid property");
  const auto it = Properties.find(propertyName);
  if (it == Properties.end()) {
    return support::Error::Format("device property {} not present", propertyName);
  }
  return it->second;
}

void Device::SetProperty(std::string_view propertyName, DeviceProperty property) {
  Properties.Set(propertyName, std::move(property));
}

// Uses Revision as it stands, so a caller that needs the flipped properties to carry a new
// revision assigns it before this call.
void Device::SetAvailabilities(bool availability) { Properties.SetOnline(availability, Revision); }

bool Device::IsDeviceOnline() const {
  // The loop alone would report a device without properties as online.
  if (Properties.empty()) return false;
  for (const auto& [name, property] : Properties) {
    if (!property.Online) return false;
  }
  return true;
}

Device NewDevice(std::string deviceId) { return Device{std::move(deviceId), PropertyMap()}; }

}  // namespace device_status_store
