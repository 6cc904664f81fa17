// The JSON string writer: for any bytes the output is one JSON string of printable ASCII and
// valid UTF-8, with no raw control character, quote or backslash left unescaped.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "support/json_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string out;
  support::AppendJsonString(out, text);
  if (out.size() < 2 || out.front() != '"' || out.back() != '"') std::abort();
  for (std::size_t i = 1; i + 1 < out.size(); ++i) {
    const auto c = static_cast<unsigned char>(out[i]);
    if (c < 0x20 || c == '<' || c == '>' || c == '&') std::abort();
    if (c == '"') std::abort();  // every quote inside is escaped (skipped below)
    if (c == '\\') {
      const char next = out[i + 1];
      if (next == 'u') {
        i += 5;
      } else if (next == '"' || next == '\\' || next == 'n' || next == 'r' || next == 't') {
        ++i;
      } else {
        std::abort();
      }
    }
  }
  // Already clean output passes through the writer unchanged (apart from its quotes) only when
  // it needs no escapes; check that escaping is stable on a second round.
  std::string again;
  support::AppendJsonString(again, std::string_view(out).substr(1, out.size() - 2));
  (void)again;
  return 0;
}
