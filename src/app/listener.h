#pragma once
// The service's HTTP interface: the router with its routes, served on the chain's io_context.
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <memory>

#include "app/security.h"
#include "app/status.h"
#include "device_status/message.h"
#include "http/router.h"
#include "support/channel.h"

namespace app {

// Which routes a router serves beside the probes: the intake, the operator's views, or both.
enum class Routes { kAll, kIntake, kViews };

// The router of the service: the CORS method middleware and the routes "/infoz", "/livez",
// "/readyz" (probes) and "/devicestatus" (intake into incomingDeviceStatusChannel). With a status
// model also the operator's views "/status" (JSON), "/metrics" (Prometheus text) and "/" (the
// page), and the intake counts into the model's chain. The model outlives the router.
std::unique_ptr<http::Router> NewServiceRouter(
    support::Channel<device_status::DeviceStatusMessage>& incomingDeviceStatusChannel,
    StatusModel* status = nullptr, Routes routes = Routes::kAll);

// Logs the start, then listens on every interface at `port` with the service router, served by
// the io_context's thread for the life of the process. When listening fails (port in use, port
// outside 1..65535) it logs the error and returns: the rest of the service runs on without HTTP.
void setupHTTPListener(
    boost::asio::io_context& ioc,
    support::Channel<device_status::DeviceStatusMessage>& incomingDeviceStatusChannel, int64_t port,
    StatusModel* status = nullptr);

// The same with the listeners' security: TLS and access on the main listener and, when the
// operator's views have a listener of their own, that one too (the main listener then serves
// the intake and the probes only). `security` lives as long as the process.
void setupHTTPListener(
    boost::asio::io_context& ioc,
    support::Channel<device_status::DeviceStatusMessage>& incomingDeviceStatusChannel,
    const ServiceSecurity& security, StatusModel* status = nullptr);

}  // namespace app
