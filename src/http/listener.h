#pragma once
// The service's HTTP interface: the router with its four routes and the server that runs it.
#include <cstdint>
#include <memory>

#include "device_status/message.h"
#include "http/router.h"
#include "support/handoff.h"

namespace http {

// The router of the service: the CORS method middleware and the routes "/infoz", "/livez",
// "/readyz" (probes) and "/devicestatus" (intake into incomingDeviceStatusChannel).
std::unique_ptr<Router> NewServiceRouter(
    support::Handoff<device_status::DeviceStatusMessage>& incomingDeviceStatusChannel);

// Serves the service router on every interface at `port` and blocks while serving. When
// listening fails (port in use, port outside 1..65535) it logs the error and returns.
void setupHTTPListener(
    support::Handoff<device_status::DeviceStatusMessage>& incomingDeviceStatusChannel,
    int64_t port);

}  // namespace http
