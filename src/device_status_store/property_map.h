#pragma once
// PropertyMap: a device's properties, shared copy-on-write between the store and the copies it
// hands out.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "support/bytes.h"

namespace device_status_store {

// The hash of a short name (support::HashText), made odd, so that no name hashes to a free slot
// of the property index. Also the hash of the store's device index.
std::size_t HashName(std::string_view name);

struct NameHash {
  std::size_t operator()(std::string_view name) const { return HashName(name); }
};

struct DeviceProperty {
  std::string Value;
  bool Online = false;
  // The revision of its device (Device::Revision) at the write that last changed the value or
  // the flag: whoever kept a result from the device at an earlier revision needs to look again
  // only at the properties with a later one.
  uint64_t Revision = 0;
  // Equal in value and flag; when they last changed plays no part.
  friend bool operator==(const DeviceProperty& a, const DeviceProperty& b) {
    return a.Value == b.Value && a.Online == b.Online;
  }
};

// A copy-on-write map from property name to DeviceProperty. Copying shares the underlying map;
// the first write through a copy whose map is shared clones it.
//
// Beside the map it keeps a hash index of the names, so that a lookup (every received property is
// looked up on every message) compares one name instead of one per level of the tree. Nodes of
// the map never move and properties are never removed, so the index stays valid until the map
// itself goes.
//
// The owner count is checked with an acquire load: an owner that drops its reference does so
// with a release decrement, so its last reads of the map happen before a writer that then finds
// itself the only owner writes in place. (sharedptr::use_count() is a relaxed load and gives
// no such ordering.)
class PropertyMap {
 public:
  using Map = std::map<std::string, DeviceProperty, support::ByteLess>;
  using const_iterator = Map::const_iterator;

  PropertyMap() : shared(new Shared) {}
  PropertyMap(const PropertyMap& other) noexcept : shared(other.shared) { Acquire(shared); }
  // No move operations: a move shares like a copy, so a moved-from map stays valid (unchanged).
  PropertyMap& operator=(const PropertyMap& other) noexcept {
    if (this == &other) return *this;
    Acquire(other.shared);
    Release(shared);
    shared = other.shared;
    return *this;
  }
  ~PropertyMap() { Release(shared); }

  const_iterator begin() const { return shared->map.begin(); }
  const_iterator end() const { return shared->map.end(); }
  std::size_t size() const { return shared->map.size(); }
  bool empty() const { return shared->map.empty(); }
  const_iterator find(std::string_view name) const {
    const Shared::Slot* slot = shared->Lookup(name);
    return slot != nullptr ? const_iterator(slot->it) : shared->map.end();
  }
  bool contains(std::string_view name) const { return find(name) != end(); }
  const Map& map() const { return shared->map; }

  // Stores the property under the name, replacing what was there.
  void Set(std::string_view name, DeviceProperty property);
  // Sets Online of every property; the properties whose flag changes take the revision. A map in
  // which no flag changes is left alone (and shared). True when a flag changed.
  bool SetOnline(bool online, uint64_t revision = 0);

  friend bool operator==(const PropertyMap& a, const PropertyMap& b) {
    return a.shared == b.shared || a.shared->map == b.shared->map;
  }

 private:
  struct Shared {
    std::atomic<long> owners{1};
    Map map;
    // Open addressing with linear probing over a power-of-two table at most half full; a slot
    // with hash 0 is free (stored hashes are odd).
    struct Slot {
      std::size_t hash = 0;
      Map::iterator it;
    };
    std::vector<Slot> index;

    // The slot of the name, or nullptr.
    const Slot* Lookup(std::string_view name) const;
    // Adds a name that is in the map but not yet in the index.
    void Index(Map::iterator it);
    void Reindex();
    // Puts the name in a free slot of a table that has room.
    void Place(Map::iterator it);
  };
  static void Acquire(Shared* s) { s->owners.fetch_add(1, std::memory_order_relaxed); }
  static void Release(Shared* s) {
    if (s->owners.fetch_sub(1, std::memory_order_acq_rel) == 1) delete s;
  }
  // The map for writing; clones it (and its index) first when it is shared.
  Shared& Unshared();

  Shared* shared;
};

}  // namespace device_status_store
