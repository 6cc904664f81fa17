#pragma once
// One received device-status message. Its records view their texts, which the message keeps in
// an arena of its own; its views stay valid as the message moves, and a copy copies them.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "support/rfc3339.h"

namespace device_status {

// Texts kept for the life of their owner, in few large blocks instead of one allocation each.
// Moving the arena keeps every view it gave out valid.
class TextArena {
 public:
  // `first`: the size of the first block, e.g. the body's length, which bounds the texts of a
  // message decoded from it.
  explicit TextArena(std::size_t first = 256) : nextSize(first) {}
  TextArena(TextArena&&) noexcept = default;
  TextArena& operator=(TextArena&&) noexcept = default;
  TextArena(const TextArena&) = delete;
  TextArena& operator=(const TextArena&) = delete;

  // A copy of `text` that lives as long as the arena.
  std::string_view Keep(std::string_view text);
  // The memory the arena holds.
  std::size_t bytes() const { return held; }

 private:
  struct Block {
    std::unique_ptr<char[]> data;
    std::size_t size = 0;
    std::size_t used = 0;
  };
  std::vector<Block> blocks;
  std::size_t nextSize = 0;  // the size of the next block
  std::size_t held = 0;
};

// A point in time decoded from an RFC 3339 text; the zero value when absent. Not used further.
using Timestamp = support::Timestamp;

struct ReceivedDeviceProperty {
  std::string_view PropertyName;
  std::string_view PropertyValue;
  bool PropertyIsAvailable = false;
  Timestamp TimeOfMeasurement;
  friend bool operator==(const ReceivedDeviceProperty&, const ReceivedDeviceProperty&) = default;
};

struct ReceivedDevice {
  std::vector<ReceivedDeviceProperty> DeviceProperty;
  std::string_view DeviceIdentification;
  bool DeviceIsAvailable = false;
  friend bool operator==(const ReceivedDevice&, const ReceivedDevice&) = default;
};

struct ReceivedVRKHeader {
  std::string_view RollingStockNumber;
  Timestamp TimeOfGeneration;
  friend bool operator==(const ReceivedVRKHeader&, const ReceivedVRKHeader&) = default;
};

struct DeviceStatusMessage {
  std::vector<ReceivedDevice> Device;
  ReceivedVRKHeader VRKHeader;
  TextArena Texts;  // what the records' texts view (texts of static storage need none)

  DeviceStatusMessage() = default;
  DeviceStatusMessage(DeviceStatusMessage&&) noexcept = default;
  DeviceStatusMessage& operator=(DeviceStatusMessage&&) noexcept = default;
  // A copy keeps copies of the texts in an arena of its own.
  DeviceStatusMessage(const DeviceStatusMessage& other);
  DeviceStatusMessage& operator=(const DeviceStatusMessage& other);
  ~DeviceStatusMessage() = default;

  // Copies every text the records view into Texts (e.g. after records were built from texts
  // that do not outlive the message).
  void KeepTexts();

  // Equal records; where their texts live does not count.
  friend bool operator==(const DeviceStatusMessage& a, const DeviceStatusMessage& b) {
    return a.Device == b.Device && a.VRKHeader == b.VRKHeader;
  }
};

}  // namespace device_status
