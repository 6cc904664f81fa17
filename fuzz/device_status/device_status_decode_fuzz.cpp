// The device-status message decoder on arbitrary bodies: never crashes; a decoded message has
// only what the body held; the event decoder and the tree reader agree (same message, same
// error text) unless the body exceeds the limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "device_status/decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto [message, err] = device_status::DecodeDeviceStatusMessage(body);
  const device_status::Decoded bounded = device_status::DecodeBounded(body, {});
  if (!bounded.too_large) {
    auto [tree, treeErr] = device_status::DecodeAsTree(body);
    if (treeErr.message() != err.message() || !(tree == message)) std::abort();
  }
  if (err) {
    if (err.message().empty()) std::abort();  // every failure carries a text
    return 0;
  }
  for (const auto& device : message.Device) {
    if (device.DeviceIdentification.size() > size) std::abort();
    for (const auto& property : device.DeviceProperty) {
      if (property.PropertyName.size() + property.PropertyValue.size() > size) std::abort();
    }
  }
  return 0;
}
