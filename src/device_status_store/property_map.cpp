#include "device_status_store/property_map.h"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace device_status_store {

std::size_t HashName(std::string_view name) {
  constexpr uint64_t kMultiplier = 0x9e3779b97f4a7c15ULL;
  const auto mix = [](uint64_t h, uint64_t w) {
    h = (h ^ w) * kMultiplier;
    return h ^ (h >> 29);
  };
  using support::bytes_detail::PartialWord;
  using support::bytes_detail::Word;
  const char* p = name.data();
  const std::size_t n = name.size();
  uint64_t h = n * kMultiplier;
  if (n < 8) return static_cast<std::size_t>(mix(h, PartialWord(p, n)) | 1);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) h = mix(h, Word(p + i));
  if (i < n) h = mix(h, Word(p + n - 8));  // the rest, as the eight bytes that end the name
  return static_cast<std::size_t>(h | 1);
}

const PropertyMap::Shared::Slot* PropertyMap::Shared::Lookup(std::string_view name) const {
  if (index.empty()) return nullptr;
  const std::size_t hash = HashName(name);
  const std::size_t mask = index.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& slot = index[i];
    if (slot.hash == 0) return nullptr;
    if (slot.hash == hash && support::SameText(slot.it->first, name)) return &slot;
  }
}

void PropertyMap::Shared::Index(Map::iterator it) {
  if (2 * map.size() > index.size()) return Reindex();  // the map holds it already
  Place(it);
}

void PropertyMap::Shared::Reindex() {
  std::size_t size = 8;
  while (size < 2 * map.size()) size *= 2;
  index.assign(size, Slot{});
  for (auto it = map.begin(); it != map.end(); ++it) Place(it);
}

void PropertyMap::Shared::Place(Map::iterator it) {
  const std::size_t hash = HashName(it->first);
  const std::size_t mask = index.size() - 1;
  std::size_t i = hash & mask;
  while (index[i].hash != 0) i = (i + 1) & mask;
  index[i] = Slot{hash, it};
}

PropertyMap::Shared& PropertyMap::Unshared() {
  if (shared->owners.load(std::memory_order_acquire) != 1) {
    Shared* copy = new Shared;
    copy->map = shared->map;
    copy->entries.reserve(copy->map.size());
    for (const auto& [name, property] : copy->map) copy->entries.push_back({name, &property});
    copy->Reindex();
    Release(shared);
    shared = copy;
  }
  return *shared;
}

void PropertyMap::Set(std::string_view name, DeviceProperty property) {
  Shared& own = Unshared();
  if (const Shared::Slot* slot = own.Lookup(name)) {
    slot->it->second = std::move(property);
    return;
  }
  const auto it = own.map.emplace(std::string(name), std::move(property)).first;
  own.Index(it);
  const auto at = std::lower_bound(own.entries.begin(), own.entries.end(), name,
                                   [](const Entry& e, std::string_view n) { return e.name < n; });
  own.entries.insert(at, Entry{it->first, &it->second});
}

bool PropertyMap::SetOnline(bool online, uint64_t revision) {
  const auto differs = [online](const Map::value_type& p) { return p.second.Online != online; };
  if (std::none_of(begin(), end(), differs)) return false;
  for (auto& [name, property] : Unshared().map) {
    if (property.Online == online) continue;
    property.Online = online;
    property.Revision = revision;
  }
  return true;
}

}  // namespace device_status_store
