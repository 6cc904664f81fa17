#pragma once
// Times as RFC 3339 text.
#include <chrono>
#include <string>

namespace support {

// RFC 3339 to the second (the fraction is cut off) in the process's local time, with its offset:
// "2006-01-02T15:04:05+02:00", or "...Z" where the offset is zero.
std::string FormatRfc3339Local(std::chrono::system_clock::time_point time);

// RFC 3339 in UTC to the millisecond (the rest is cut off): "2006-01-02T15:04:05.000Z".
std::string FormatRfc3339UtcMillis(std::chrono::system_clock::time_point time);

}  // namespace support
