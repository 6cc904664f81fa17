#pragma once
// The service's HTTP interface: its routes (the router), and the listeners that serve them on the
// chain's io_context.
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <list>
#include <memory>
#include <string_view>

#include "app/security.h"
#include "app/status.h"
#include "device_status/message.h"
#include "http/router.h"
#include "http/server.h"
#include "support/channel.h"

namespace app {

// Which routes a router serves beside the probes: the intake, the operator's views, or both.
enum class Routes { kAll, kIntake, kViews };

// The router of the service: the CORS method middleware and the routes "/infoz", "/livez",
// "/readyz" (probes) and "/devicestatus" (intake into incomingDeviceStatusChannel, counted into
// chain). With a status model also the operator's views "/status" (JSON), "/metrics"
// (Prometheus text) and "/" (the page). The chain and the model outlive the router.
std::unique_ptr<http::Router> NewServiceRouter(
    support::Channel<device_status::DeviceStatusMessage>& incomingDeviceStatusChannel,
    watch::Chain& chain, StatusModel* status = nullptr, Routes routes = Routes::kAll);

// Logs the start, then listens on every interface at `port` with the service router, served by
// the io_context's thread for the life of the process. When listening fails (port in use, port
// outside 1..65535) it logs the error and returns: the rest of the service runs on without HTTP.
void setupHTTPListener(
    boost::asio::io_context& ioc,
    support::Channel<device_status::DeviceStatusMessage>& incomingDeviceStatusChannel, int64_t port,
    watch::Chain& chain, StatusModel* status = nullptr);

// The listeners as they were started, for a reload of their TLS material and tokens.
class ServiceListeners {
 public:
  ServiceListeners() = default;
  ServiceListeners(const ServiceListeners&) = delete;
  ServiceListeners& operator=(const ServiceListeners&) = delete;

  // Takes a reloaded security (any thread): from now on every request is decided by its access,
  // and every connection accepted takes its TLS context; connections already open finish on the
  // context they were accepted with. `next` comes from the configuration the listeners were
  // started with (LoadSecurity), so that their names, ports, roles and TLS are the same.
  void Take(const ServiceSecurity& next);

  // The security a listener ("main", "views") serves with now; nullptr for one not set up.
  std::shared_ptr<const ListenerSecurity> Current(std::string_view name) const;

  // One listener: its security as the last load left it (its guard reads it) and, once it
  // listens, its server. Added by setupHTTPListener; lives as long as the process.
  struct Listener {
    explicit Listener(const ListenerSecurity& initial)
        : security(std::make_shared<const ListenerSecurity>(initial)) {}
    CurrentListener security;
    http::Server* server = nullptr;  // none when listening failed
  };
  Listener& Add(const ListenerSecurity& initial) { return listeners.emplace_back(initial); }

 private:
  std::list<Listener> listeners;  // added before any Take, then only read
};

// The same with the listeners' security: TLS and access on the main listener and, when the
// operator's views have a listener of their own, that one too (the main listener then serves
// the intake and the probes only). The listeners register with `started` (which lives as long
// as the process), so that a reload can hand them new TLS material and tokens.
void setupHTTPListener(
    boost::asio::io_context& ioc,
    support::Channel<device_status::DeviceStatusMessage>& incomingDeviceStatusChannel,
    const ServiceSecurity& security, watch::Chain& chain, StatusModel* status = nullptr,
    ServiceListeners* started = nullptr);

}  // namespace app
