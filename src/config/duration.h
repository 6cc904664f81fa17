#pragma once
// Duration text: one or more decimal numbers, each with an optional fraction and a unit, with an
// optional leading sign: "500ms", "1m30s", "-1.5h". Units: ns, us (also µs, written with U+00B5
// or U+03BC), ms, s, m, h. A lone "0" (also "+0", "-0") needs no unit.
#include <chrono>
#include <string_view>

#include "support/error.h"

namespace config {

// Errors quote the text; values beyond the signed 64-bit nanosecond range are errors.
support::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace config
