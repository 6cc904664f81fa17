#pragma once
// The device status store: the latest value and online flag of every property of every device.
// DeviceStatusStore is the interface every stage uses; InMemoryDeviceStatusStore (store.h in this
// directory, in_memory_store.h) is the one implementation.
//
// Reads hand out copies that then belong to the caller. Copies are cheap: a device's property map
// is shared between the store and the copies until one side writes to it (copy-on-write), so a
// caller never sees later writes of the store and nothing a caller does reaches the store.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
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
class PropertyMap {
 public:
  using Map = std::map<std::string, DeviceProperty, std::less<>>;
  using const_iterator = Map::const_iterator;

  PropertyMap() : map_(std::make_shared<Map>()) {}

  const_iterator begin() const { return map_->begin(); }
  const_iterator end() const { return map_->end(); }
  std::size_t size() const { return map_->size(); }
  bool empty() const { return map_->empty(); }
  const_iterator find(std::string_view name) const { return map_->find(name); }
  bool contains(std::string_view name) const { return map_->find(name) != map_->end(); }
  const Map& map() const { return *map_; }

  // Write access; clones the map first when it is shared with another copy.
  Map& Mutable() {
    if (map_.use_count() > 1) map_ = std::make_shared<Map>(*map_);
    return *map_;
  }
  void Set(const std::string& name, DeviceProperty property) {
    Mutable().insert_or_assign(name, std::move(property));
  }

  friend bool operator==(const PropertyMap& a, const PropertyMap& b) {
    return a.map_ == b.map_ || *a.map_ == *b.map_;
  }

 private:
  std::shared_ptr<Map> map_;
};

struct Device {
  std::string Name;
  PropertyMap Properties;

  // "invalid property" for an empty name, "device property %s not present" when absent.
  support::Result<DeviceProperty> GetPropertyByName(std::string_view propertyName) const;
  // Stores the property under the name, replacing what was there. Checks nothing.
  void SetProperty(const std::string& propertyName, DeviceProperty property);
  // Sets Online of every property; values stay.
  void SetAvailabilities(bool availability);
  // True when the device has at least one property and every property is online.
  bool IsDeviceOnline() const;
};

Device NewDevice(std::string deviceId);

// A pure test on a device name; runs under the store's read lock and must not call the store.
using DeviceFilter = std::function<bool(std::string_view deviceName)>;

class DeviceStatusStore {
 public:
  virtual ~DeviceStatusStore() = default;
  virtual support::Result<Device> GetDevice(std::string_view deviceName) const = 0;
  virtual support::Result<bool> GetDeviceAvailability(std::string_view deviceName) const = 0;
  virtual std::vector<Device> ListAllDevicesWithFilter(const DeviceFilter& filter) const = 0;
  virtual std::map<std::string, Device> ListAllProperties() const = 0;
  virtual support::Error SetDeviceAvailability(std::string_view deviceName, bool availability) = 0;
  virtual support::Error SetDeviceProperty(std::string_view deviceName,
                                           std::string_view propertyName,
                                           std::string_view propertyValue, bool online) = 0;
};

}  // namespace device_status_store
