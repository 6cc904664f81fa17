#pragma once
// Start-up of the heartbeat writer.
#include <chrono>

#include "chainmonitoring/chainmonitoring.h"
#include "chainmonitoring/config.h"
#include "support/error.h"

namespace chainmonitoring {

// Applies the configuration section to a writer: the spool directory when it is given and
// exists (otherwise the current one is kept, silently), the service name
// "device_monitoring_logic" and the application name "DM". Returns the write interval,
// WriterInterval of "interval_in_sec".
std::chrono::nanoseconds configureChainMonitoring(ChainMonitoring& monitoring,
                                                  const ChainMonitoringConfig& config);

// Configures the process's writer and starts it on a thread of its own; it runs until the
// process ends. Only the first call starts a writer; an error when its thread cannot start.
support::Error setupChainMonitoring(const ChainMonitoringConfig& config);

}  // namespace chainmonitoring
