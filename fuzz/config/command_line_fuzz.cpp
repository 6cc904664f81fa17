// Any argument list: the parser either gives a path or tells a status 0 (help) or 2 with text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "config/flags.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Arguments are separated by NUL bytes, as in /proc/<pid>/cmdline.
  std::vector<std::string> args(1, "dml");
  std::string current;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(current);
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  if (!current.empty()) args.push_back(current);

  const config::CommandLine result = config::ParseCommandLine(args);
  const bool ok = result.exitStatus == -1 ? result.stderrText.empty()
                  : result.exitStatus == 0 || result.exitStatus == 2
                      ? result.stderrText.find("Usage of dml:\n") != std::string::npos
                      : false;
  if (!ok) __builtin_trap();
  return 0;
}
