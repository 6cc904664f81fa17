#include "device_status_store/property_map.h"

#include <algorithm>
#include <utility>

namespace device_status_store {

PropertyMap::Map& PropertyMap::Unshared() {
  if (shared->owners.load(std::memory_order_acquire) != 1) {
    Shared* copy = new Shared;
    copy->map = shared->map;
    Release(shared);
    shared = copy;
  }
  return shared->map;
}

void PropertyMap::Set(std::string_view name, DeviceProperty property) {
  Map& map = Unshared();
  if (const auto it = map.find(name); it != map.end()) {
    it->second = std::move(property);
  } else {
    map.emplace(std::string(name), std::move(property));
  }
}

bool PropertyMap::SetIfChanged(std::string_view name, std::string_view value, bool online,
                               uint64_t revision) {
  const Map& current = shared->map;
  const auto at = current.lower_bound(name);
  const bool present = at != current.end() && at->first == name;
  if (present && at->second.Online == online && at->second.Value == value) return false;
  const auto offset = at - current.begin();  // the same place in a clone
  Map& map = Unshared();
  if (present) {
    DeviceProperty& property = map.begin()[offset].second;
    property.Value.assign(value);
    property.Online = online;
    property.Revision = revision;
  } else {
    map.emplace_hint(map.begin() + offset, std::string(name),
                     DeviceProperty{std::string(value), online, revision});
  }
  return true;
}

bool PropertyMap::SetOnline(bool online, uint64_t revision) {
  const auto differs = [online](const Map::value_type& p) { return p.second.Online != online; };
  if (std::none_of(begin(), end(), differs)) return false;
  for (auto& [name, property] : Unshared()) {
    if (property.Online == online) continue;
    property.Online = online;
    property.Revision = revision;
  }
  return true;
}

}  // namespace device_status_store
