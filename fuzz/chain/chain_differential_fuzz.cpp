// The chain that keeps its results against the chain that computes everything anew: the input's
// bytes make every choice of a sequence of messages (which devices, properties and values, debug
// lines on or off). Any difference in the store, the HAL body or the log lines aborts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "../../tests/chain/differential.h"
#include "logging/logging.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    logging::InitLogger({"info", "panic", {}});
    return true;
  }();
  (void)quiet;
  if (size == 0) return 0;
  const int messages = 1 + data[0] % 24;
  std::size_t at = 1;
  // One byte a choice; once the input is used up every choice is the first.
  const chain_test::Pick pick = [&](uint32_t n) -> uint32_t {
    return at < size ? data[at++] % n : 0;
  };
  const std::string difference = chain_test::CompareChains(pick, messages, true);
  if (!difference.empty()) {
    std::fprintf(stderr, "%s\n", difference.c_str());
    std::abort();
  }
  return 0;
}
