// The data-type casts of the CIP translation: the first byte picks the data type, the rest is the
// value text. Never crashes; unsigned8 results stay within 0..255; text types return the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "hal_tavo/cip_comm_message_generator.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* const kTypes[] = {"bool1", "unsigned8", "char8*8", "char8*7", "", "int"};
  const std::string_view type = kTypes[data[0] % 6];
  const std::string_view value(reinterpret_cast<const char*>(data + 1), size - 1);
  const support::Result<support::TypedValue> cast = hal_tavo::castValue(type, value);
  if (!cast.ok()) return 0;
  const support::TypedValue& typed = cast.value();
  if (type == "unsigned8") {
    const auto* n = std::get_if<int64_t>(&typed);
    if (n == nullptr || *n < 0 || *n > 255) std::abort();
  } else if (type == "char8*8" || type == "char8*7") {
    const auto* s = std::get_if<std::string>(&typed);
    if (s == nullptr || *s != value) std::abort();
  } else if (type == "bool1") {
    if (!std::holds_alternative<bool>(typed)) std::abort();
  } else {
    std::abort();  // unsupported types must be errors
  }
  return 0;
}
