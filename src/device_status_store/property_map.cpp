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
