#pragma once
#include <cstdint>
#include <string>

namespace chainmonitoring {

// The "chain_monitoring" section of the configuration.
struct ChainMonitoringConfig {
  std::string SpoolDirectory;
  int64_t Interval = 0;  // whole seconds; 0 means 5
};

}  // namespace chainmonitoring
