#pragma once
// One received device-status message.
#include <cstdint>
#include <string>
#include <vector>

namespace device_status {

// A point in time decoded from an RFC 3339 text; the zero value when absent. Not used further.
struct Timestamp {
  int64_t UnixSeconds = 0;
  int32_t Nanos = 0;
  int32_t OffsetSeconds = 0;
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

struct ReceivedDeviceProperty {
  std::string PropertyName;
  std::string PropertyValue;
  bool PropertyIsAvailable = false;
  Timestamp TimeOfMeasurement;
  friend bool operator==(const ReceivedDeviceProperty&, const ReceivedDeviceProperty&) = default;
};

struct ReceivedDevice {
  std::vector<ReceivedDeviceProperty> DeviceProperty;
  std::string DeviceIdentification;
  bool DeviceIsAvailable = false;
  friend bool operator==(const ReceivedDevice&, const ReceivedDevice&) = default;
};

struct ReceivedVRKHeader {
  std::string RollingStockNumber;
  Timestamp TimeOfGeneration;
  friend bool operator==(const ReceivedVRKHeader&, const ReceivedVRKHeader&) = default;
};

struct DeviceStatusMessage {
  std::vector<ReceivedDevice> Device;
  ReceivedVRKHeader VRKHeader;
  friend bool operator==(const DeviceStatusMessage&, const DeviceStatusMessage&) = default;
};

}  // namespace device_status
