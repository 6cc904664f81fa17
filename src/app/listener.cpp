#include "app/listener.h"

#include "device_status/handler.h"
#include "http/server.h"
#include "logging/logging.h"
#include "mssupport/probes.h"

namespace app {

std::unique_ptr<http::Router> NewServiceRouter(
    support::Channel<device_status::DeviceStatusMessage>& incomingDeviceStatusChannel) {
  auto router = std::make_unique<http::Router>();
  router->Use(http::CorsMethodMiddleware(*router));
  router->Handle("/infoz", {"GET", "OPTIONS"}, mssupport::InfoServiceHandler);
  router->Handle("/livez", {"GET", "OPTIONS"}, mssupport::LiveServiceHandler);
  router->Handle("/readyz", {"GET", "OPTIONS"}, mssupport::LiveServiceHandler);
  router->Handle("/devicestatus", {"PUT", "POST", "OPTIONS"},
                 device_status::NewDeviceStatusHandler(incomingDeviceStatusChannel));
  return router;
}

void setupHTTPListener(
    boost::asio::io_context& ioc,
    support::Channel<device_status::DeviceStatusMessage>& incomingDeviceStatusChannel,
    int64_t port) {
  logging::Info("HTTP interface starting on port {}", port);
  std::unique_ptr<http::Router> router = NewServiceRouter(incomingDeviceStatusChannel);
  auto server = std::make_unique<http::Server>(
      ioc, [router = router.get()](http::ResponseWriter& w, const http::Request& r) {
        router->Serve(w, r);
      });
  support::Error err;
  if (port < 1 || port > 65535) {
    err = support::Error::Format("listen: invalid port {}", port);
  } else {
    err = server->Listen(port);
  }
  if (err) {
    logging::WithError(err).Error("http server exited with error");
    return;
  }
  // The router and the server live as long as the process.
  router.release();
  server.release();
}

}  // namespace app
