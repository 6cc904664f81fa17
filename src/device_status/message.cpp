/*
 * Copies the texts that a message's records view into blocks the message owns: KeepTexts walks the
 * records and points each view at the copy made by TextArena::Keep, and a copied message runs it
 * so that it does not depend on its source.
 */
#include "device_status/message.h"

#include <algorithm>
#include <cstring>

namespace device_status {

std::string_view TextArena::Keep(std::string_view text) {
  if (text.empty()) return {};
  if (blocks.empty() || blocks.back().size - blocks.back().used < text.size()) {
    // A text larger than the planned size gets a block that fits: 300 bytes with 256 planned make
    // a block of 300, and the next is planned at 600.
    const std::size_t size = std::max(nextSize, text.size());
    blocks.push_back(Block{std::make_unique_for_overwrite<char[]>(size), size, 0});
    held += size;
    nextSize = size * 2;  // few blocks however many texts come
  }
  Block& block = blocks.back();
  char* at = block.data.get() + block.used;
  std::memcpy(at, text.data(), text.size());
  block.used += text.size();
  return {at, text.size()};
}

DeviceStatusMessage::DeviceStatusMessage(const DeviceStatusMessage& other)
    : Device(other.Device), VRKHeader(other.VRKHeader) {
  KeepTexts();
}

DeviceStatusMessage& DeviceStatusMessage::operator=(const DeviceStatusMessage& other) {
  if (this != &other) *this = DeviceStatusMessage(other);
  return *this;
}

void DeviceStatusMessage::KeepTexts() {
  // Filled apart from Texts, since the records may view Texts itself; replacing it only at the end
  // keeps the sources readable while copying.
  TextArena texts;
  for (ReceivedDevice& device : Device) {
    device.DeviceIdentification = texts.Keep(device.DeviceIdentification);
    for (ReceivedDeviceProperty& property : device.DeviceProperty) {
      property.PropertyName = texts.Keep(property.PropertyName);
      property.PropertyValue = texts.Keep(property.PropertyValue);
    }
  }
  VRKHeader.RollingStockNumber = texts.Keep(VRKHeader.RollingStockNumber);
  Texts = std::move(texts);
}

}  // namespace device_status
