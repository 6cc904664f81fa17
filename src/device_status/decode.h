#pragma once
// Decoding of a device-status message body (JSON).
//
// Only the first JSON value of the body is read; whatever follows it is not examined. Keys are
// matched to fields exactly, otherwise without regard to letter case; keys that match no field
// are ignored at every level. A missing key or null leaves its field empty; a value of the wrong
// JSON type, a time that is not RFC 3339, malformed JSON, nesting deeper than kMaxJsonDepth and
// an empty body are errors. A top-level null is an empty message.
#include <cstddef>
#include <string_view>

#include "device_status/message.h"
#include "support/error.h"

namespace device_status {

inline constexpr std::size_t kMaxJsonDepth = 64;

support::Result<DeviceStatusMessage> DecodeDeviceStatusMessage(std::string_view body);

// Parses an RFC 3339 time: date "T" time of day, optional fraction, then "Z" or ±hh:mm.
bool ParseRfc3339(std::string_view text, Timestamp& out);

}  // namespace device_status
