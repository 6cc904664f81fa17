// Any text as a duration: a value or an error, and every value that parses also parses from its
// canonical nanosecond form.
#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/duration.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto [value, err] = config::ParseDuration(text);
  if (err) {
    if (value.count() != 0 || err.message().empty()) __builtin_trap();
    return 0;
  }
  const auto [again, againErr] = config::ParseDuration(fmt::format("{}ns", value.count()));
  if (againErr || again != value) __builtin_trap();
  return 0;
}
