/*
 * Turns the configuration section into settings on the process's one writer, then launches its
 * loop on a detached thread. The settings must come first, because the running writer reads the
 * names and the directory without a lock.
 */
#include "chainmonitoring/setup.h"

#include <mutex>

#include "support/start_thread.h"

namespace chainmonitoring {

std::chrono::nanoseconds configureChainMonitoring(ChainMonitoring& monitoring,
                                                  const ChainMonitoringConfig& config) {
  if (!config.SpoolDirectory.empty()) {
    (void)monitoring.SetSpoolDirectory(config.SpoolDirectory);  // a missing path is ignored
  }
  monitoring.SetServiceName("device_monitoring_logic");
  monitoring.SetApplicationName("DM");
  return WriterInterval(config.Interval);
}

support::Error setupChainMonitoring(const ChainMonitoringConfig& config) {
  static std::once_flag started;
  support::Error err;
  std::call_once(started, [&config, &err] {
    ChainMonitoring& monitoring = GetInstance();
    const std::chrono::nanoseconds interval = configureChainMonitoring(monitoring, config);
    err = support::StartDetachedThread([&monitoring, interval] { monitoring.Start(interval); });
  });
  // Calls after the first skip the lambda and return the untouched err, which means success.
  return err;
}

}  // namespace chainmonitoring
