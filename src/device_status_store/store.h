#pragma once
// The device status store: the latest value and online flag of every property of every device.
// DeviceStatusStore is the interface every stage uses; InMemoryDeviceStatusStore
// (in_memory_store.h) is the one implementation.
//
// Readers are lent the stored devices for the length of a call, or get a copy that then belongs
// to them. Copies are cheap: a device's property map is shared copy-on-write (property_map.h), so
// a copy never sees later writes and nothing done to a copy reaches the store.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "device_status_store/property_map.h"
#include "support/error.h"

namespace device_status_store {

struct Device {
  std::string Name;
  PropertyMap Properties;
  // Changes with every write that changes the device (a value or an online flag, or a new
  // property), and never comes back: no two states of any device in the process share a
  // revision. Whoever keeps a result derived from a device keeps the revision it was derived at,
  // and while the device still has that revision the result is still right.
  uint64_t Revision = 0;

  // "invalid property" for an empty name, "device property %s not present" when absent.
  support::Result<DeviceProperty> GetPropertyByName(std::string_view propertyName) const;
  // Stores the property under the name, replacing what was there. Checks nothing.
  void SetProperty(std::string_view propertyName, DeviceProperty property);
  // Sets Online of every property; values stay. The properties whose flag changes take the
  // device's revision.
  void SetAvailabilities(bool availability);
  // True when the device has at least one property and every property is online.
  bool IsDeviceOnline() const;
};

Device NewDevice(std::string deviceId);

// A pure test on a device name, and a reader of one lent device. Both run under the store's
// read lock and must not call the store; a visitor that keeps anything copies it.
using DeviceFilter = std::function<bool(std::string_view deviceName)>;
using DeviceVisitor = std::function<void(const Device& device)>;

// One property to set, and the updates of a batch that were refused (index in the batch, error).
struct PropertyUpdate {
  std::string_view Name;
  std::string_view Value;
  bool Online = false;
};
using FailedUpdates = std::vector<std::pair<std::size_t, support::Error>>;

// Where a reader of a store's changes stands: the store that last moved it, and the latest
// revision that store had lent it. A new cursor follows no store.
struct ChangeCursor {
  uint64_t store = 0;
  uint64_t revision = 0;
};

class DeviceStatusStore {
 public:
  virtual ~DeviceStatusStore() = default;
  // A copy of one device.
  virtual support::Result<Device> GetDevice(std::string_view deviceName) const = 0;
  // Lends every device whose name the filter accepts, in name order (byte-wise, as
  // std::string's operator<).
  virtual void VisitDevicesWithFilter(const DeviceFilter& filter,
                                      const DeviceVisitor& visit) const = 0;
  // Lends every device, in name order.
  virtual void VisitAllDevices(const DeviceVisitor& visit) const = 0;
  // Whether the cursor was last moved by this store, so that VisitChangedDevices lends only the
  // changes since. A store that keeps no order of its changes follows no cursor.
  virtual bool Follows(const ChangeCursor& /*cursor*/) const { return false; }
  // Lends the devices the filter accepts that changed since the cursor's revision, in the order
  // of their last change, and moves the cursor past them. When the store does not follow the
  // cursor, lends every device the filter accepts (in name order) instead: whatever the reader
  // kept from another store is not this store's.
  virtual void VisitChangedDevices(ChangeCursor& /*cursor*/, const DeviceFilter& filter,
                                   const DeviceVisitor& visit) const {
    VisitDevicesWithFilter(filter, visit);
  }
  virtual support::Error SetDeviceAvailability(std::string_view deviceName, bool availability) = 0;
  virtual support::Error SetDeviceProperty(std::string_view deviceName,
                                           std::string_view propertyName,
                                           std::string_view propertyValue, bool online) = 0;
  // Sets properties of one device, each as SetDeviceProperty would and in the given order, in
  // one write that readers see complete or not at all. Returns the refused updates.
  virtual FailedUpdates SetDeviceProperties(std::string_view deviceName,
                                            const std::vector<PropertyUpdate>& updates) = 0;
};

}  // namespace device_status_store
