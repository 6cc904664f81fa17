// The device-status message decoder on arbitrary bodies: never crashes; a decoded message has
// only what the body held; the decoder and the tests' tree reader agree (same message, same
// error text) unless the body exceeds the limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "device_status/decode.h"
#include "device_status/tree_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const support::Result<device_status::DeviceStatusMessage> decoded =
      device_status::DecodeDeviceStatusMessage(body);
  const device_status::Decoded bounded = device_status::DecodeBounded(body, {});
  if (!bounded.too_large && !(device_status_test::DecodeAsTree(body) == decoded)) std::abort();
  if (!decoded.ok()) {
    if (decoded.error().message().empty()) std::abort();  // every failure carries a text
    return 0;
  }
  for (const auto& device : decoded.value().Device) {
    if (device.DeviceIdentification.size() > size) std::abort();
    for (const auto& property : device.DeviceProperty) {
      if (property.PropertyName.size() + property.PropertyValue.size() > size) std::abort();
    }
  }
  return 0;
}
