#pragma once
// The device status store: the latest value and online flag of every property of every device.
// DeviceStatusStore is the interface every stage uses; InMemoryDeviceStatusStore (store.h in this
// directory, in_memory_store.h) is the one implementation.
//
// Reads hand out copies that then belong to the caller. Copies are cheap: a device's property map
// is shared between the store and the copies until one side writes to it (copy-on-write), so a
// caller never sees later writes of the store and nothing a caller does reaches the store.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/error.h"

namespace device_status_store {

struct DeviceProperty {
  std::string Value;
  bool Online = false;
  friend bool operator==(const DeviceProperty&, const DeviceProperty&) = default;
};

// A copy-on-write map from property name to DeviceProperty. Copying shares the underlying map;
// the first write through a copy whose map is shared clones it.
//
// Beside the map it keeps the properties in name order as one contiguous list (Entries()), for
// the calculations that read every property of a device: walking it loads the properties
// independently of each other instead of following the tree's links one after the other.
// Nodes of the map never move, so the list stays valid until the map itself goes.
//
// The owner count is checked with an acquire load: an owner that drops its reference does so
// with a release decrement, so its last reads of the map happen before a writer that then finds
// itself the only owner writes in place. (shared_ptr::use_count() is a relaxed load and gives
// no such ordering.)
class PropertyMap {
 public:
  using Map = std::map<std::string, DeviceProperty, std::less<>>;
  using const_iterator = Map::const_iterator;
  struct Entry {
    std::string_view name;           // the key in the map
    const DeviceProperty* property;  // the value in the map
  };

  PropertyMap() : shared_(new Shared) {}
  PropertyMap(const PropertyMap& other) noexcept : shared_(other.shared_) { Acquire(shared_); }
  PropertyMap& operator=(const PropertyMap& other) noexcept {
    if (shared_ != other.shared_) {
      Acquire(other.shared_);
      Release(shared_);
      shared_ = other.shared_;
    }
    return *this;
  }
  // A move shares like a copy, so a moved-from map stays a valid (unchanged) map.
  PropertyMap(PropertyMap&& other) noexcept : PropertyMap(static_cast<const PropertyMap&>(other)) {}
  PropertyMap& operator=(PropertyMap&& other) noexcept {
    return *this = static_cast<const PropertyMap&>(other);
  }
  ~PropertyMap() { Release(shared_); }

  const_iterator begin() const { return shared_->map.begin(); }
  const_iterator end() const { return shared_->map.end(); }
  std::size_t size() const { return shared_->map.size(); }
  bool empty() const { return shared_->map.empty(); }
  const_iterator find(std::string_view name) const { return shared_->map.find(name); }
  bool contains(std::string_view name) const { return find(name) != end(); }
  const Map& map() const { return shared_->map; }
  // Every property in name order, the same sequence as begin() to end().
  const std::vector<Entry>& Entries() const { return shared_->entries; }

  // Stores the property under the name, replacing what was there.
  void Set(std::string_view name, DeviceProperty property);
  // Sets Online of every property; a map in which no flag changes is left alone (and shared).
  void SetOnline(bool online);

  friend bool operator==(const PropertyMap& a, const PropertyMap& b) {
    return a.shared_ == b.shared_ || a.shared_->map == b.shared_->map;
  }

 private:
  struct Shared {
    std::atomic<long> owners{1};
    Map map;
    std::vector<Entry> entries;  // map in order
  };
  static void Acquire(Shared* shared) { shared->owners.fetch_add(1, std::memory_order_relaxed); }
  static void Release(Shared* shared) {
    if (shared->owners.fetch_sub(1, std::memory_order_acq_rel) == 1) delete shared;
  }
  // The map for writing; clones it (and its entry list) first when it is shared.
  Shared& Unshared();

  Shared* shared_;
};

struct Device {
  std::string Name;
  PropertyMap Properties;

  // "invalid property" for an empty name, "device property %s not present" when absent.
  support::Result<DeviceProperty> GetPropertyByName(std::string_view propertyName) const;
  // Stores the property under the name, replacing what was there. Checks nothing.
  void SetProperty(std::string_view propertyName, DeviceProperty property);
  // Sets Online of every property; values stay.
  void SetAvailabilities(bool availability);
  // True when the device has at least one property and every property is online.
  bool IsDeviceOnline() const;
};

Device NewDevice(std::string deviceId);

// A pure test on a device name; runs under the store's read lock and must not call the store.
using DeviceFilter = std::function<bool(std::string_view deviceName)>;
// Reads one device in place; runs under the store's read lock and must not call the store.
using DeviceVisitor = std::function<void(const Device& device)>;

// One property to set: name, value and online flag.
struct PropertyUpdate {
  std::string_view Name;
  std::string_view Value;
  bool Online = false;
};

// The updates a batch could not set: the index of each in the batch, with its error.
using FailedUpdates = std::vector<std::pair<std::size_t, support::Error>>;

class DeviceStatusStore {
 public:
  virtual ~DeviceStatusStore() = default;
  virtual support::Result<Device> GetDevice(std::string_view deviceName) const = 0;
  virtual support::Result<bool> GetDeviceAvailability(std::string_view deviceName) const = 0;
  virtual std::vector<Device> ListAllDevicesWithFilter(const DeviceFilter& filter) const = 0;
  // Shows visit every device whose name the filter accepts, in no fixed order: the devices and
  // values that ListAllDevicesWithFilter would copy at the same moment. The device is only lent
  // for the call; a caller that keeps anything copies it. This default lends the copies of
  // ListAllDevicesWithFilter; a store may lend its own records instead, and save the copies.
  virtual void VisitDevicesWithFilter(const DeviceFilter& filter,
                                      const DeviceVisitor& visit) const {
    for (const Device& device : ListAllDevicesWithFilter(filter)) visit(device);
  }
  virtual std::map<std::string, Device> ListAllProperties() const = 0;
  // Shows visit every device in name order: the devices and values that ListAllProperties would
  // copy at the same moment. As with VisitDevicesWithFilter the device is only lent for the call,
  // and this default lends the copies; a store that lends its own records saves the copies and
  // lets later writes go on in place, where a kept copy would make them clone what they change.
  virtual void VisitAllProperties(const DeviceVisitor& visit) const {
    for (const auto& [name, device] : ListAllProperties()) visit(device);
  }
  virtual support::Error SetDeviceAvailability(std::string_view deviceName, bool availability) = 0;
  virtual support::Error SetDeviceProperty(std::string_view deviceName,
                                           std::string_view propertyName,
                                           std::string_view propertyValue, bool online) = 0;
  // Sets properties of one device, each exactly as SetDeviceProperty would and in the given
  // order. Returns the updates that SetDeviceProperty would have refused, with its errors. This
  // default makes one call per update; a store may set the whole batch in one write, which
  // readers then see complete or not at all.
  virtual FailedUpdates SetDeviceProperties(std::string_view deviceName,
                                            const std::vector<PropertyUpdate>& updates) {
    FailedUpdates failed;
    for (std::size_t i = 0; i < updates.size(); ++i) {
      const PropertyUpdate& u = updates[i];
      if (support::Error err = SetDeviceProperty(deviceName, u.Name, u.Value, u.Online)) {
        failed.emplace_back(i, std::move(err));
      }
    }
    return failed;
  }
};

}  // namespace device_status_store
