#pragma once
// The decoded configuration file. Absent keys leave their fields at the zero value.
#include <chrono>
#include <cstdint>
#include <string>

#include "chainmonitoring/config.h"
#include "hal_tavo/tcms_map.h"
#include "logging/logging.h"

namespace config {

struct DeviceStatusServerConfig {
  int64_t Port = 0;  // declared default "5015", applied when 0
  std::string Address;
};

struct DataStoreConfig {
  std::chrono::nanoseconds StaleDataThreshold{0};
};

struct CipCommunicatorConfig {
  std::string CipCommunicatorURL;
  hal_tavo::TcmsCipZumiMap TcmsCipZumiMap;
};

struct ServiceConfig {
  logging::Config LoggingConfig;
  chainmonitoring::ChainMonitoringConfig ChainMonitoringConfig;
  DeviceStatusServerConfig DeviceStatusServer;
  DataStoreConfig DataStore;
  CipCommunicatorConfig CipCommunicator;
};

}  // namespace config
