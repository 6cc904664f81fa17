// The decimal integer parse: never crashes, accepts exactly the sign-digits form within the
// signed 64-bit range, and what it accepts prints back to the same number.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "support/decimal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const support::Result<int64_t> parsed = support::ParseInt64(text);
  if (!parsed.ok()) {
    if (parsed.error().message().find("parsing \"") != 0) std::abort();
    return 0;
  }
  const int64_t value = parsed.value();
  // Accepted: strip sign and leading zeros, then it must equal the printed value.
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  while (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
  std::string expected = (negative && digits != "0" ? "-" : "") + std::string(digits);
  if (std::to_string(value) != expected) std::abort();
  (void)support::WrappingAdd(value, value);
  return 0;
}
