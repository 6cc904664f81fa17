/*
 * Puts the service on HTTP: a router maps each path to a handler, and a server on the caller's
 * io_context passes its requests to that router. Probes and intake are routed in every case, the
 * views only with a status model, which is asked anew for each GET of its figures. The server's
 * callback holds the router by bare pointer, so the router has to outlive the server.
 */
#include "app/listener.h"

#include <chrono>
#include <string>
#include <utility>

#include "app/status_page.h"
#include "device_status/handler.h"
#include "http/server.h"
#include "logging/logging.h"
#include "mssupport/probes.h"

namespace app {

namespace {

// A read-only view: GET answers the body made at that moment, OPTIONS only the CORS headers.
http::Handler ViewHandler(const char* contentType, std::function<std::string()> body) {
  // The captures stay in the lambda, not in the coroutine's frame, so the handler has to outlive
  // each response it is still making. contentType is kept as a bare pointer and needs a string
  // that lives on, such as a literal.
  return [contentType, body = std::move(body)](
             http::Request r, http::Exchange&) -> boost::asio::awaitable<http::Response> {
    http::Response response;
    response.set("Access-Control-Allow-Origin", "*");
    if (r.method_string() == "OPTIONS") co_return response;
    std::string text = body();
    response.set(http::beast_http::field::content_type, contentType);
    response.set(http::beast_http::field::cache_control, "no-store");
    // The size is taken before the move, after which text no longer holds the body.
    response.set(http::beast_http::field::content_length, std::to_string(text.size()));
    response.body() = std::move(text);
    co_return response;
  };
}

}  // namespace

std::unique_ptr<http::Router> NewServiceRouter(
    support::Channel<device_status::DeviceStatusMessage>& incomingDeviceStatusChannel,
    StatusModel* status) {
  auto router = std::make_unique<http::Router>();
  router->Use(http::CorsMethodMiddleware(*router));
  router->Handle("/infoz", {"GET", "OPTIONS"}, mssupport::InfoServiceHandler);
  router->Handle("/livez", {"GET", "OPTIONS"}, mssupport::LiveServiceHandler);
  router->Handle("/readyz", {"GET", "OPTIONS"}, mssupport::LiveServiceHandler);
  router->Handle("/devicestatus", {"PUT", "POST", "OPTIONS"},
                 device_status::NewDeviceStatusHandler(
                     incomingDeviceStatusChannel, status != nullptr ? &status->Chain() : nullptr));
  if (status == nullptr) return router;
  router->Handle("/status", {"GET", "OPTIONS"}, ViewHandler("application/json", [status] {
                   return status->StatusJson(std::chrono::system_clock::now());
                 }));
  router->Handle("/metrics", {"GET", "OPTIONS"},
                 ViewHandler("text/plain; version=0.0.4; charset=utf-8",
                             [status] { return status->MetricsText(); }));
  router->Handle("/", {"GET", "OPTIONS"}, ViewHandler("text/html; charset=utf-8", [] {
                   return std::string(StatusPageHtml());
                 }));
  return router;
}

void setupHTTPListener(
    boost::asio::io_context& ioc,
    support::Channel<device_status::DeviceStatusMessage>& incomingDeviceStatusChannel, int64_t port,
    StatusModel* status) {
  logging::Info("HTTP interface starting on port {}", port);
  std::unique_ptr<http::Router> router = NewServiceRouter(incomingDeviceStatusChannel, status);
  auto server = std::make_unique<http::Server>(
      ioc, [router = router.get()](http::Request r, http::Exchange& exchange) {
        return router->Serve(std::move(r), exchange);
      });
  support::Error err;
  // Tested at full int64_t width before Listen gets it: 65537, for instance, is refused here and
  // cannot wrap to port 1 if narrowed to 16 bits.
  if (port < 1 || port > 65535) {
    err = support::Error::Format("listen: invalid port {}", port);
  } else {
    err = server->Listen(port);
  }
  // On this exit the unique_ptrs free both objects, the server first because it was declared last,
  // so its callback never outlives the router.
  if (!err.ok()) {
    logging::WithError(err).Error("http server exited with error");
    return;
  }
  // The router and the server live as long as the process.
  (void)router.release();
  (void)server.release();
}

}  // namespace app
