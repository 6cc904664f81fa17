#include "device_status_store/property_map.h"

#include <algorithm>
#include <utility>

namespace device_status_store {

PropertyMap::Shared& PropertyMap::Unshared() {
  if (shared->owners.load(std::memory_order_acquire) != 1) {
    Shared* copy = new Shared;
    copy->map = shared->map;
    copy->entries.reserve(copy->map.size());
    for (const auto& [name, property] : copy->map) copy->entries.push_back({name, &property});
    Release(shared);
    shared = copy;
  }
  return *shared;
}

void PropertyMap::Set(std::string_view name, DeviceProperty property) {
  Shared& own = Unshared();
  if (const auto it = own.map.find(name); it != own.map.end()) {
    it->second = std::move(property);
    return;
  }
  const auto it = own.map.emplace(std::string(name), std::move(property)).first;
  const auto at = std::lower_bound(own.entries.begin(), own.entries.end(), name,
                                   [](const Entry& e, std::string_view n) { return e.name < n; });
  own.entries.insert(at, Entry{it->first, &it->second});
}

void PropertyMap::SetOnline(bool online) {
  const auto differs = [online](const Map::value_type& p) { return p.second.Online != online; };
  if (std::none_of(begin(), end(), differs)) return;
  for (auto& [name, property] : Unshared().map) property.Online = online;
}

}  // namespace device_status_store
