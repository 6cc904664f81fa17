#pragma once
// Decoding of a device-status message body (JSON).
//
// Only the first JSON value of the body is read; whatever follows it is not examined. Keys are
// matched to fields exactly, otherwise without regard to letter case; keys that match no field
// are ignored at every level. A missing key or null leaves its field empty; a value of the wrong
// JSON type, a time that is not RFC 3339, malformed JSON, nesting deeper than kMaxJsonDepth and
// an empty body are errors. A top-level null is an empty message. A key given twice in one object
// keeps the place of its first time and takes its last value, as a document tree holds it. The
// keys of an object are read in that order: of two that name one field (in other letter case) a
// later non-null value replaces the earlier, two headers add up, and the first error is the error.
#include <boost/json/parse_options.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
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

// Letter-case-blind comparison of a received key with a field name, as the decoder matches keys
// that are not a field's exact name: ASCII letters in either case and, besides them, the two
// non-ASCII letters whose simple case folding is an ASCII letter, U+017F (long s) as "s" and
// U+212A (Kelvin sign) as "k".
bool FoldEquals(std::string_view key, std::string_view field);

// How the decoder reads JSON: nesting up to kMaxJsonDepth, and bytes that are not UTF-8 inside a
// string kept as they are.
boost::json::parse_options ParseOptions();

// The error of a body the JSON reader refused with ec: "unexpected end of JSON input" for a body
// of nothing but blanks, otherwise "invalid JSON: <reason>".
support::Error SyntaxError(std::string_view body, const boost::system::error_code& ec);

// The heap and object memory a decoded message holds (its records, lists and long texts).
std::size_t DecodedBytes(const DeviceStatusMessage& message);

}  // namespace device_status
