#include "chainmonitoring/setup.h"

#include <cstdint>
#include <mutex>

#include "support/start_thread.h"

namespace chainmonitoring {

std::chrono::seconds WriteInterval(const ChainMonitoringConfig& config) {
  if (config.Interval <= 0) return kDefaultInterval;
  // Stay within the range of a nanosecond count; Start bounds the wait further.
  constexpr int64_t kMaxSeconds = 100LL * 365 * 24 * 3600;
  return std::chrono::seconds(config.Interval < kMaxSeconds ? config.Interval : kMaxSeconds);
}

std::chrono::nanoseconds configureChainMonitoring(ChainMonitoring& monitoring,
                                                  const ChainMonitoringConfig& config) {
  if (!config.SpoolDirectory.empty()) {
    (void)monitoring.SetSpoolDirectory(config.SpoolDirectory);  // a missing path is ignored
  }
  monitoring.SetServiceName("device_monitoring_logic");
  monitoring.SetApplicationName("DM");
  return WriteInterval(config);
}

support::Error setupChainMonitoring(const ChainMonitoringConfig& config) {
  static std::once_flag started;
  support::Error err;
  std::call_once(started, [&config, &err] {
    ChainMonitoring& monitoring = GetInstance();
    const std::chrono::nanoseconds interval = configureChainMonitoring(monitoring, config);
    err = support::StartDetachedThread([&monitoring, interval] { monitoring.Start(interval); });
  });
  return err;
}

}  // namespace chainmonitoring
