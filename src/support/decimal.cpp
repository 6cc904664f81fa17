/*
 * Parses signed decimal text digit by digit, telling malformed text from numbers that do not fit.
 */
#include "support/decimal.h"

#include <limits>

namespace support {

namespace {
Error SyntaxError(std::string_view text) {
  return Error::Format("parsing \"{}\": invalid syntax", text);
}
Error RangeError(std::string_view text) {
  return Error::Format("parsing \"{}\": value out of range", text);
}
}  // namespace

Result<int64_t> ParseInt64(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  if (i == text.size()) return SyntaxError(text);
  // Accumulate the magnitude as unsigned; the limit is 2^63 for negative values, 2^63-1 else.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t magnitude = 0;
  bool overflow = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return SyntaxError(text);
    const auto digit = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so magnitude never passes limit: after 922337203685477580, a
    // digit 8 overflows a positive number but still fits a negative one. The scan continues after
    // an overflow because a later non-digit must report invalid syntax instead.
    if (!overflow && (magnitude > (limit - digit) / 10)) overflow = true;
    if (!overflow) magnitude = magnitude * 10 + digit;
  }
  if (overflow) return RangeError(text);
  // Subtracting as unsigned lets a magnitude of 2^63 become the smallest int64_t without signed
  // overflow.
  if (negative) return static_cast<int64_t>(uint64_t{0} - magnitude);
  return static_cast<int64_t>(magnitude);
}

}  // namespace support
