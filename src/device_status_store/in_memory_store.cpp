#include "device_status_store/in_memory_store.h"

#include <atomic>
#include <utility>

namespace device_status_store {

namespace {
// The source of revisions, shared by every store of the process: a revision names one state of
// one device, whichever store holds it.
std::atomic<uint64_t> lastRevision{0};
// fetch_add returns the old value, so the first revision is 1 and 0 stays free to mean "none yet",
// which SetLocked tests for. Relaxed order is enough: the counter only has to give distinct
// numbers, and the devices' data is ordered by the store's lock.
uint64_t NextRevision() { return lastRevision.fetch_add(1, std::memory_order_relaxed) + 1; }
}  // namespace

InMemoryDeviceStatusStore::InMemoryDeviceStatusStore(std::chrono::nanoseconds threshold)
    : identity(NextRevision()), staleDataThreshold(threshold) {}

std::shared_ptr<InMemoryDeviceStatusStore> NewDeviceStatusStore(
    std::chrono::nanoseconds staleDataThreshold) {
  return std::make_shared<InMemoryDeviceStatusStore>(staleDataThreshold);
}

support::Result<Device> InMemoryDeviceStatusStore::GetDevice(std::string_view deviceName) const {
  if (deviceName.empty()) return support::Error("invalid device");
  {
    support::ReaderLock lock(accessLock);
    // The copy shares the property map: no more than a count goes up under the lock.
    if (const Device* device = FindLocked(deviceName)) return *device;
  }
  return support::Error::Format("device {} not present", deviceName);
}

support::Result<bool> InMemoryDeviceStatusStore::GetDeviceAvailability(
    std::string_view deviceName) const {
  if (deviceName.empty()) return support::Error("invalid device");
  bool found = false;
  bool online = false;
  {
    support::ReaderLock lock(accessLock);
    if (const Device* device = FindLocked(deviceName)) {
      found = true;
      online = device->IsDeviceOnline();
    }
  }
  if (!found) return support::Error::Format("device {} not present", deviceName);
  return online;
}

std::vector<Device> InMemoryDeviceStatusStore::ListAllDevicesWithFilter(
    const DeviceFilter& filter) const {
  std::vector<Device> result;
  support::ReaderLock lock(accessLock);
  for (const auto& [name, device] : deviceStatusStore) {
    // The copy shares its property map, so while the result lives, a write that changes this
    // device has to clone the map first.
    if (filter(name)) result.push_back(device);
  }
  return result;
}

void InMemoryDeviceStatusStore::VisitDevicesWithFilter(const DeviceFilter& filter,
                                                       const DeviceVisitor& visit) const {
  support::ReaderLock lock(accessLock);
  for (const auto& [name, device] : deviceStatusStore) {
    if (filter(name)) visit(device);
  }
}

bool InMemoryDeviceStatusStore::Follows(const ChangeCursor& cursor) const {
  return cursor.store == identity;
}

void InMemoryDeviceStatusStore::VisitChangedDevices(ChangeCursor& cursor,
                                                    const DeviceFilter& filter,
                                                    const DeviceVisitor& visit) const {
  support::ReaderLock lock(accessLock);
  if (cursor.store != identity) {
    for (const auto& [name, device] : deviceStatusStore) {
      if (filter(name)) visit(device);
    }
  } else {
    for (auto it = changeOrder.upper_bound(cursor.revision); it != changeOrder.end(); ++it) {
      if (filter(it->second->Name)) visit(*it->second);
    }
  }
  cursor.store = identity;
  cursor.revision = changeOrder.empty() ? 0 : changeOrder.rbegin()->first;
}

std::map<std::string, Device> InMemoryDeviceStatusStore::ListAllProperties() const {
  std::map<std::string, Device> result;
  support::ReaderLock lock(accessLock);
  // Both maps are ordered by the same byte-wise comparison: append at the end.
  for (const auto& [name, device] : deviceStatusStore)
    result.emplace_hint(result.end(), name, device);
  return result;
}

void InMemoryDeviceStatusStore::VisitAllDevices(const DeviceVisitor& visit) const {
  support::ReaderLock lock(accessLock);
  for (const auto& [name, device] : deviceStatusStore) visit(device);
}

support::Error InMemoryDeviceStatusStore::SetDeviceAvailability(std::string_view deviceName,
                                                                bool availability) {
  if (deviceName.empty()) return support::Error("invalid device");
  support::WriterLock lock(accessLock);
  const auto it = deviceIndex.find(deviceName);
  if (it == deviceIndex.end()) return support::Error("device doesn't exist");
  // A revision left unused when no flag changes is only a gap in the count.
  Device& device = *it->second;
  const uint64_t revision = NextRevision();
  if (device.Properties.SetOnline(availability, revision)) {
    const uint64_t before = device.Revision;
    device.Revision = revision;
    NoteChangeLocked(device, before);
  }
  return support::Error();
}

// The pointer leads to the stored record, so it may be used only while the caller still holds the
// lock.
const Device* InMemoryDeviceStatusStore::FindLocked(std::string_view deviceName) const {
  const auto it = deviceIndex.find(deviceName);
  return it == deviceIndex.end() ? nullptr : it->second;
}

void InMemoryDeviceStatusStore::NoteChangeLocked(Device& device, uint64_t revisionBefore) {
  if (device.Revision == revisionBefore) return;
  // Revisions only grow, so the device's new place is at the end.
  auto entry = changeOrder.extract(revisionBefore);  // empty for a device new to the order
  if (entry.empty()) {
    changeOrder.emplace_hint(changeOrder.end(), device.Revision, &device);
    return;
  }
  entry.key() = device.Revision;
  changeOrder.insert(changeOrder.end(), std::move(entry));
}

Device& InMemoryDeviceStatusStore::DeviceForWriteLocked(std::string_view deviceName) {
  if (const auto it = deviceIndex.find(deviceName); it != deviceIndex.end()) return *it->second;
  std::string name(deviceName);
  const auto entry = deviceStatusStore.emplace(name, NewDevice(name)).first;
  // The key has to view the table's own name; a view of deviceName could dangle once the caller's
  // text is gone.
  deviceIndex.emplace(entry->first, &entry->second);
  return entry->second;
}

void InMemoryDeviceStatusStore::SetLocked(Device& device, std::string_view propertyName,
                                          std::string_view propertyValue, bool online) {
  // Same effect as Device::SetProperty. An unchanged property is left alone: the device keeps its
  // revision, and a map shared with copies handed out earlier is not cloned for nothing.
  const PropertyMap& current = device.Properties;
  if (const auto it = current.find(propertyName);
      it != current.end() && it->second.Online == online && it->second.Value == propertyValue) {
    return;
  }
  device.Revision = NextRevision();
  device.Properties.Set(propertyName,
                        DeviceProperty{std::string(propertyValue), online, device.Revision});
}

support::Error InMemoryDeviceStatusStore::SetDeviceProperty(std::string_view deviceName,
                                                            std::string_view propertyName,
                                                            std::string_view propertyValue,
                                                            bool online) {
  if (deviceName.empty()) return support::Error("invalid device");
  if (propertyName.empty()) return support::Error("invalid property");
  support::WriterLock lock(accessLock);
  Device& device = DeviceForWriteLocked(deviceName);
  const uint64_t before = device.Revision;
  SetLocked(device, propertyName, propertyValue, online);
  NoteChangeLocked(device, before);
  return support::Error();
}

FailedUpdates InMemoryDeviceStatusStore::SetDeviceProperties(
    std::string_view deviceName, const std::vector<PropertyUpdate>& updates) {
  FailedUpdates failed;
  bool any = false;
  for (std::size_t i = 0; i < updates.size(); ++i) {
    if (deviceName.empty() || updates[i].Name.empty()) {
      failed.emplace_back(
          i, support::Error(deviceName.empty() ? "invalid device" : "invalid property"));
    } else {
      any = true;
    }
  }
  if (!any) return failed;  // like SetDeviceProperty, a refused update creates no device
  support::WriterLock lock(accessLock);
  Device& device = DeviceForWriteLocked(deviceName);
  const uint64_t before = device.Revision;
  for (const PropertyUpdate& u : updates) {
    if (!u.Name.empty()) SetLocked(device, u.Name, u.Value, u.Online);
  }
  NoteChangeLocked(device, before);
  return failed;
}

}  // namespace device_status_store
