#pragma once
#include "config/service_config.h"

namespace app {

// Builds the processing chain and starts its tasks: HTTP listener, loader, logic controller,
// HAL message controller and HAL sender, joined by four unbuffered hand-off queues. Every object
// it creates lives until the process ends; nothing is stopped or drained at shutdown.
void StartPipeline(const config::ServiceConfig& config);

}  // namespace app
