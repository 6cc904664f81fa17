#include "http/listener.h"

#include "device_status/handler.h"
#include "http/server.h"
#include "logging/logging.h"
#include "mssupport/probes.h"

namespace http {

std::unique_ptr<Router> NewServiceRouter(
    support::Handoff<device_status::DeviceStatusMessage>& incomingDeviceStatusChannel) {
  auto router = std::make_unique<Router>();
  router->Use(CorsMethodMiddleware(*router));
  router->Handle("/infoz", {"GET", "OPTIONS"}, mssupport::InfoServiceHandler);
  router->Handle("/livez", {"GET", "OPTIONS"}, mssupport::LiveServiceHandler);
  router->Handle("/readyz", {"GET", "OPTIONS"}, mssupport::LiveServiceHandler);
  router->Handle("/devicestatus", {"PUT", "POST", "OPTIONS"},
                 device_status::NewDeviceStatusHandler(incomingDeviceStatusChannel));
  return router;
}

void setupHTTPListener(
    support::Handoff<device_status::DeviceStatusMessage>& incomingDeviceStatusChannel,
    int64_t port) {
  logging::Info("HTTP interface starting on port {}", port);
  std::unique_ptr<Router> router = NewServiceRouter(incomingDeviceStatusChannel);
  Server server([&router](ResponseWriter& w, const Request& r) { router->Serve(w, r); });
  support::Error err;
  if (port < 1 || port > 65535) {
    err = support::Error::Format("listen: invalid port {}", port);
  } else {
    err = server.Listen(port);
  }
  if (err) {
    logging::WithError(err).Error("http server exited with error");
    return;
  }
  server.Run();
}

}  // namespace http
