#pragma once
// InMemoryDeviceStatusStore: the one DeviceStatusStore of the service. One reader/writer lock
// guards the device table and every property map in it.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "device_status_store/property_map.h"
#include "device_status_store/store.h"
#include "support/error.h"
#include "support/mutex.h"

namespace device_status_store {

class InMemoryDeviceStatusStore : public DeviceStatusStore {
 public:
  explicit InMemoryDeviceStatusStore(std::chrono::nanoseconds staleDataThreshold);

  // A copy of the device: "invalid device" for an empty name, "device %s not present" when the
  // table has no device of that name.
  support::Result<Device> GetDevice(std::string_view deviceName) const override;

  // Both lend the stored records themselves, under the read lock held for the whole walk: no
  // copy, and no property map stays shared afterwards (so later writes need not clone one).
  // Writers wait until the walk ends; filter and visit must not call the store.
  void VisitDevicesWithFilter(const DeviceFilter& filter,
                              const DeviceVisitor& visit) const override;
  void VisitAllDevices(const DeviceVisitor& visit) const override;
  bool Follows(const ChangeCursor& cursor) const override;
  void VisitChangedDevices(ChangeCursor& cursor, const DeviceFilter& filter,
                           const DeviceVisitor& visit) const override;

  // Sets the online flag of every property of a stored device; values stay. "invalid device" for
  // an empty name, "device doesn't exist" when the device is not stored (nothing is created).
  support::Error SetDeviceAvailability(std::string_view deviceName, bool availability) override;

  // Stores one property (value and online flag), creating the device when needed. "invalid
  // device" for an empty device name, then "invalid property" for an empty property name.
  support::Error SetDeviceProperty(std::string_view deviceName, std::string_view propertyName,
                                   std::string_view propertyValue, bool online) override;
  // The whole batch in one write.
  FailedUpdates SetDeviceProperties(std::string_view deviceName,
                                    const std::vector<PropertyUpdate>& updates) override;

  // Copying reads, for tests, tools and benchmarks (the chain's stages are lent the devices).
  // Whether the device is online: "invalid device" for an empty name, "device %s not present"
  // when the table has no device of that name; otherwise IsDeviceOnline of the stored device
  // (true when every property of it is online).
  support::Result<bool> GetDeviceAvailability(std::string_view deviceName) const;
  // Copies of every device whose name the filter accepts, in name order. The filter runs
  // under the read lock and must not call the store.
  std::vector<Device> ListAllDevicesWithFilter(const DeviceFilter& filter) const;
  // A copy of the whole table, by device name. Property maps are shared copy-on-write, so this is
  // cheap.
  std::map<std::string, Device> ListAllProperties() const;

  // The stale-data threshold given at construction; no operation of the store reads it.
  std::chrono::nanoseconds StaleDataThreshold() const { return staleDataThreshold; }

 private:
  // Sets one property of the device; the caller holds the write lock.
  static void SetLocked(Device& device, std::string_view propertyName,
                        std::string_view propertyValue, bool online);
  // The device of that name, created when missing.
  Device& DeviceForWriteLocked(std::string_view deviceName) REQUIRES(accessLock);
  // The stored device of that name, or nullptr.
  const Device* FindLocked(std::string_view deviceName) const REQUIRES_SHARED(accessLock);
  // Moves the device to the end of the change order when a write gave it a new revision.
  void NoteChangeLocked(Device& device, uint64_t revisionBefore) REQUIRES(accessLock);

  using DeviceTable = std::map<std::string, Device, support::ByteLess>;

  DeviceTable deviceStatusStore GUARDED_BY(accessLock);
  // The same devices by name, for lookups: a name is hashed once rather than compared at every
  // level of the table's tree. Devices are never removed and the table's entries never move, so
  // the keys (views of the table's names) and the pointers stay valid.
  std::unordered_map<std::string_view, Device*, NameHash> deviceIndex GUARDED_BY(accessLock);
  // The same devices by their revision, the latest last: the devices that changed since a
  // revision are the end of it. A write moves its device's entry (no allocation).
  std::map<uint64_t, Device*> changeOrder GUARDED_BY(accessLock);
  // Tells this store from every other of the process (a revision no device will bear).
  const uint64_t identity;
  std::chrono::nanoseconds staleDataThreshold;
  mutable support::SharedMutex accessLock;
};

std::shared_ptr<InMemoryDeviceStatusStore> NewDeviceStatusStore(
    std::chrono::nanoseconds staleDataThreshold);

}  // namespace device_status_store
