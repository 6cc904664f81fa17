#pragma once
// Decoding of a device-status message body (JSON).
//
// Only the first JSON value of the body is read; whatever follows it is not examined. Keys are
// matched to fields exactly, otherwise without regard to letter case; keys that match no field
// are ignored at every level. A missing key or null leaves its field empty; a value of the wrong
// JSON type, a time that is not RFC 3339, malformed JSON, nesting deeper than kMaxJsonDepth and
// an empty body are errors. A top-level null is an empty message.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "device_status/message.h"
#include "support/error.h"

namespace device_status {

inline constexpr std::size_t kMaxJsonDepth = 64;

// How much one message may hold. Far above a real message (a 5-car unit reports ~700
// properties, the largest fleet ~5,300); a body beyond them is refused while it is decoded,
// before its records are held.
struct DecodeLimits {
  std::size_t MaxDevices = 100000;
  std::size_t MaxProperties = 100000;  // in all devices together
};

struct Decoded {
  DeviceStatusMessage message;
  std::size_t bytes = 0;   // memory the decoded message holds (DecodedBytes)
  support::Error err;      // the decoding error, or the limit that was exceeded
  bool too_large = false;  // err is a limit of DecodeLimits, not a decoding error
};

// Decodes a body within the limits. A string may hold bytes that are not UTF-8; they are kept.
Decoded DecodeBounded(std::string_view body, const DecodeLimits& limits);

// DecodeBounded with the default limits, for callers that need only the message.
support::Result<DeviceStatusMessage> DecodeDeviceStatusMessage(std::string_view body);

// Decodes by way of a whole document tree: what DecodeBounded does for a body that gives one
// field twice in an object (the last value counts, at the place of the first key). Exposed for
// the tests that compare the two readers.
support::Result<DeviceStatusMessage> DecodeAsTree(std::string_view body);

// The heap and object memory a decoded message holds (its records, lists and long texts).
std::size_t DecodedBytes(const DeviceStatusMessage& message);

// Parses an RFC 3339 time: date "T" time of day, optional fraction, then "Z" or ±hh:mm.
bool ParseRfc3339(std::string_view text, Timestamp& out);

// ParseRfc3339 for a run of times, as a message holds them (the properties of a device are
// mostly measured at one time, and those of a message within a minute): the same time as the
// last one read is not read again, and a time in the same minute reads only its seconds, its
// fraction and its zone.
class Rfc3339Reader {
 public:
  bool Parse(std::string_view text, Timestamp& out);

 private:
  bool knowMinute = false;
  uint64_t minuteText[2] = {0, 0};  // "YYYY-MM-DDTHH:MM" of the last minute read
  int64_t minuteSeconds = 0;        // that minute, in seconds since 1970 before the zone
  // The last time read, when it was valid, in that minute and at most 32 bytes long (0 else):
  // its length, its last sixteen bytes and what it read as.
  std::size_t lastSize = 0;
  uint64_t lastTail[2] = {0, 0};
  Timestamp last;
};

}  // namespace device_status
