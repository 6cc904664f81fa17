// Any text as a duration: a value or an error, and every value that parses also parses from its
// canonical nanosecond form.
#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/duration.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const support::Result<std::chrono::nanoseconds> value = config::ParseDuration(text);
  if (!value.ok()) {
    if (value.error().message().empty()) __builtin_trap();
    return 0;
  }
  const support::Result<std::chrono::nanoseconds> again =
      config::ParseDuration(fmt::format("{}ns", value.value().count()));
  if (!again.ok() || again.value() != value.value()) __builtin_trap();
  return 0;
}
