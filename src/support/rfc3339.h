#pragma once
// Times as RFC 3339 text.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace support {

// A point in time read from an RFC 3339 text, with the offset it was given in; the zero value
// when absent.
struct Timestamp {
  int64_t UnixSeconds = 0;  // seconds since 1970-01-01T00:00:00Z
  int32_t Nanos = 0;        // the fraction (digits beyond nanoseconds are cut off)
  int32_t OffsetSeconds = 0;
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

// Reads an RFC 3339 time: "YYYY-MM-DDTHH:MM:SS", an optional fraction of at least one digit,
// then "Z" or "+hh:mm" / "-hh:mm", and nothing else ("T" and "Z" in upper case; the date must
// exist, hours 00-23, minutes and seconds 00-59). False, with `out` as it was, for any other text.
bool ParseRfc3339(std::string_view text, Timestamp& out);

// RFC 3339 to the second (the fraction is cut off) in the process's local time, with its offset:
// "2006-01-02T15:04:05+02:00", or "...Z" where the offset is zero.
std::string FormatRfc3339Local(std::chrono::system_clock::time_point time);

// RFC 3339 in UTC to the millisecond (the rest is cut off): "2006-01-02T15:04:05.000Z".
std::string FormatRfc3339UtcMillis(std::chrono::system_clock::time_point time);

}  // namespace support
