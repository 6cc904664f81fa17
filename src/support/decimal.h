#pragma once
// Decimal integer text: an optional '+' or '-' followed by one or more digits 0-9 and nothing
// else, within the signed 64-bit range. Errors quote the rejected text and tell invalid syntax
// from a value out of range.
#include <cstdint>
#include <string>
#include <string_view>

#include "support/error.h"

namespace support {

Result<int64_t> ParseInt64(std::string_view text);

// Two's-complement wrap-around addition without undefined behaviour.
inline int64_t WrappingAdd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
// And its inverse: WrappingSub(WrappingAdd(a, b), b) == a.
inline int64_t WrappingSub(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

}  // namespace support
