/*
 * Looks properties up through a hash index whose slots point at the map's nodes, and keeps writes
 * from showing in other copies. Set and SetOnline reach the map for writing through Unshared,
 * which clones it when it has other owners. A new name goes into the map first and then into the
 * index, which is rebuilt larger when it would be more than half full.
 */
#include "device_status_store/property_map.h"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace device_status_store {

std::size_t HashName(std::string_view name) { return support::HashText(name) | 1; }

const PropertyMap::Shared::Slot* PropertyMap::Shared::Lookup(std::string_view name) const {
  if (index.empty()) return nullptr;
  const std::size_t hash = HashName(name);
  const std::size_t mask = index.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& slot = index[i];
    // A free slot ends the search, because a name is placed in the first free slot of its probe
    // path and none is removed. The table is at most half full, so the loop meets one.
    if (slot.hash == 0) return nullptr;
    if (slot.hash == hash && support::SameText(slot.it->first, name)) return &slot;
  }
}

void PropertyMap::Shared::Index(Map::iterator it) {
  // The fifth name in a table of 8 gives 10 > 8, and Reindex goes to 16; an empty index gets 8
  // slots with the first name.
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
    // Copying the index would not do: its iterators point at the nodes of the other map.
    copy->Reindex();
    Release(shared);
    shared = copy;
  }
  return *shared;
}

void PropertyMap::Set(std::string_view name, DeviceProperty property) {
  // Has to come before the lookup, whose slot would otherwise lead into a map that other owners
  // still read.
  Shared& own = Unshared();
  if (const Shared::Slot* slot = own.Lookup(name)) {
    slot->it->second = std::move(property);
    return;
  }
  own.Index(own.map.emplace(std::string(name), std::move(property)).first);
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
