/*
 * Turns duration text into a signed nanosecond count by consuming it left to right as
 * number-and-unit terms and summing them. The sum is kept as an unsigned magnitude, with the sign
 * set aside until the end, so both ends of the signed range can be checked without signed
 * overflow. Every error quotes the whole original text, not the remainder.
 */
#include "config/duration.h"

#include <fmt/format.h>

#include <cstdint>

namespace config {

namespace {

using Nanos = std::chrono::nanoseconds;

support::Result<Nanos> Invalid(std::string_view text) {
  return support::Error::Format("invalid duration {:?}", text);
}

support::Result<Nanos> OutOfRange(std::string_view text) {
  return support::Error::Format("duration {:?} out of range", text);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Nanoseconds per unit; 0 for an unknown unit.
uint64_t UnitNanos(std::string_view unit) {
  if (unit == "ns") return 1;
  if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") return 1'000;
  if (unit == "ms") return 1'000'000;
  if (unit == "s") return 1'000'000'000;
  if (unit == "m") return 60'000'000'000;
  if (unit == "h") return 3'600'000'000'000;
  return 0;
}

}  // namespace

support::Result<Nanos> ParseDuration(std::string_view text) {
  constexpr uint64_t kLimit = uint64_t{1} << 63;  // magnitude of the most negative value
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Tested after the sign is removed and only for exactly "0"; "00" goes on to the loop and fails
  // for want of a unit.
  if (s == "0") return Nanos{0};
  if (s.empty()) return Invalid(text);

  uint64_t total = 0;
  while (!s.empty()) {
    if (!IsDigit(s[0]) && s[0] != '.') return Invalid(text);

    // Whole part; anything above the limit is out of range whatever the unit.
    uint64_t whole = 0;
    bool overflow = false;
    std::size_t digits = 0;
    while (!s.empty() && IsDigit(s[0])) {
      const auto d = static_cast<uint64_t>(s[0] - '0');
      // Tests whole * 10 + d against kLimit without computing it, since the product could wrap.
      // After an overflow the digits are still consumed, so a missing or unknown unit is reported
      // ahead of the range error.
      if (whole > (kLimit - d) / 10) overflow = true;
      if (!overflow) whole = whole * 10 + d;
      s.remove_prefix(1);
      ++digits;
    }

    // Fraction: kept exactly up to 18 digits, which is beyond nanosecond resolution of any unit.
    uint64_t fraction = 0;
    uint64_t scale = 1;
    bool hasFraction = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      while (!s.empty() && IsDigit(s[0])) {
        if (scale < 1'000'000'000'000'000'000ULL) {
          fraction = fraction * 10 + static_cast<uint64_t>(s[0] - '0');
          scale *= 10;
        }
        s.remove_prefix(1);
        hasFraction = true;
      }
    } else if (digits == 0) {
      return Invalid(text);
    }
    if (digits == 0 && !hasFraction) return Invalid(text);  // a lone "."

    // The unit runs to the next digit or dot, so "1m30s" splits into "1m" and "30s", while a space
    // or sign becomes part of the unit and makes it unknown.
    std::size_t unitLength = 0;
    while (unitLength < s.size() && s[unitLength] != '.' && !IsDigit(s[unitLength])) ++unitLength;
    if (unitLength == 0) {
      return support::Error::Format("missing unit in duration {:?}", text);
    }
    const std::string_view unitText = s.substr(0, unitLength);
    s.remove_prefix(unitLength);
    const uint64_t unit = UnitNanos(unitText);
    if (unit == 0) {
      return support::Error::Format("unknown unit {:?} in duration {:?}", unitText, text);
    }

    if (overflow || whole > kLimit / unit) return OutOfRange(text);
    uint64_t value = whole * unit;
    if (fraction > 0) {
      // The product can reach about 3.6e30, hence 128 bits. For "1.5h", 5 * 3.6e12 / 10 adds
      // 1.8e12; division truncates, so "0.5ns" gives 0.
      const auto part = static_cast<unsigned __int128>(fraction) * unit / scale;
      value += static_cast<uint64_t>(part);  // part < unit, no wrap: value <= kLimit + unit
      if (value > kLimit) return OutOfRange(text);
    }
    if (value > kLimit - total) return OutOfRange(text);
    total += value;
  }

  // Negating while unsigned lets a total of exactly 2^63 become the minimum value; negating it as
  // int64_t would overflow.
  if (negative) return Nanos{static_cast<int64_t>(uint64_t{0} - total)};
  if (total > kLimit - 1) return OutOfRange(text);
  return Nanos{static_cast<int64_t>(total)};
}

}  // namespace config
