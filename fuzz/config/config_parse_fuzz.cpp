// Any bytes as a configuration file: parseConfig returns a record or an error, nothing else.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const support::Result<config::ServiceConfig> parsed = config::parseConfig(bytes);
  if (parsed.ok()) {
    // A decoded record is always complete enough to be used; touch every part of it.
    const config::ServiceConfig& config = parsed.value();
    volatile std::size_t sink = config.LoggingConfig.LogFiles.size() +
                                config.CipCommunicator.TcmsCipZumiMap.Devices.size() +
                                config.DeviceStatusServer.Address.size();
    (void)sink;
  } else if (parsed.error().message().empty()) {
    __builtin_trap();  // an error always has a text
  }
  return 0;
}
