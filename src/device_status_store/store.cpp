#include "device_status_store/store.h"

#include <algorithm>
#include <utility>

namespace device_status_store {

PropertyMap::Shared& PropertyMap::Unshared() {
  if (shared_->owners.load(std::memory_order_acquire) != 1) {
    Shared* copy = new Shared;
    copy->map = shared_->map;
    copy->entries.reserve(copy->map.size());
    for (const auto& [name, property] : copy->map) copy->entries.push_back({name, &property});
    Release(shared_);
    shared_ = copy;
  }
  return *shared_;
}

void PropertyMap::Set(std::string_view name, DeviceProperty property) {
  Shared& shared = Unshared();
  if (const auto it = shared.map.find(name); it != shared.map.end()) {
    it->second = std::move(property);
    return;
  }
  const auto it = shared.map.emplace(std::string(name), std::move(property)).first;
  const auto at = std::lower_bound(shared.entries.begin(), shared.entries.end(), name,
                                   [](const Entry& e, std::string_view n) { return e.name < n; });
  shared.entries.insert(at, Entry{it->first, &it->second});
}

void PropertyMap::SetOnline(bool online) {
  const auto differs = [online](const Map::value_type& p) { return p.second.Online != online; };
  if (std::none_of(begin(), end(), differs)) return;
  for (auto& [name, property] : Unshared().map) property.Online = online;
}

support::Result<DeviceProperty> Device::GetPropertyByName(std::string_view propertyName) const {
  if (propertyName.empty()) return {DeviceProperty{}, support::Error("invalid property")};
  const auto it = Properties.find(propertyName);
  if (it == Properties.end()) {
    return {DeviceProperty{},
            support::Error::Format("device property {} not present", propertyName)};
  }
  return {it->second, support::Error()};
}

void Device::SetProperty(std::string_view propertyName, DeviceProperty property) {
  Properties.Set(propertyName, std::move(property));
}

void Device::SetAvailabilities(bool availability) { Properties.SetOnline(availability); }

bool Device::IsDeviceOnline() const {
  if (Properties.empty()) return false;
  for (const auto& [name, property] : Properties) {
    if (!property.Online) return false;
  }
  return true;
}

Device NewDevice(std::string deviceId) { return Device{std::move(deviceId), PropertyMap()}; }

}  // namespace device_status_store
