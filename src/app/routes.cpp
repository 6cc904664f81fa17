/*
 * Builds the routers and starts up to two HTTP listeners on them, then keeps both replaceable at
 * run time. setupHTTPListener registers each listener's security as a Listener entry and passes
 * that entry with a router to StartListener, which puts the guard in front of the router and opens
 * the port. The guard and Take share the entry: Take replaces the security in it, and the next
 * request reads the new one. Entries sit in a list because the guard holds a reference into them,
 * which adding another entry must not move.
 */
#include "app/routes.h"

#include <chrono>
#include <list>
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
  // The body function runs once for each GET, so no answer is reused. The captures live in the
  // handler object and not in the coroutine, so the handler must outlive each call it has started;
  // contentType is kept as a bare pointer and needs a string that lasts as long, such as a
  // literal.
  return [contentType, body = std::move(body)](
             http::Request r, http::Exchange&) -> boost::asio::awaitable<http::Response> {
    http::Response response;
    response.set("Access-Control-Allow-Origin", "*");
    if (r.method_string() == "OPTIONS") co_return response;
    std::string text = body();
    response.set(http::beast_http::field::content_type, contentType);
    response.set(http::beast_http::field::cache_control, "no-store");
    // The length has to be taken before the text is moved into the body, which may leave it empty.
    response.set(http::beast_http::field::content_length, std::to_string(text.size()));
    response.body() = std::move(text);
    co_return response;
  };
}

}  // namespace

std::unique_ptr<http::Router> NewServiceRouter(
    support::Channel<device_status::DeviceStatusMessage>& incomingDeviceStatusChannel,
    watch::Chain& chain, StatusModel* status, Routes routes) {
  auto router = std::make_unique<http::Router>();
  // The middleware is given the router itself, which lives on the heap and so keeps its address
  // when the unique_ptr is passed on.
  router->Use(http::CorsMethodMiddleware(*router));
  router->Handle("/infoz", {"GET", "OPTIONS"}, mssupport::InfoServiceHandler);
  router->Handle("/livez", {"GET", "OPTIONS"}, mssupport::LiveServiceHandler);
  router->Handle("/readyz", {"GET", "OPTIONS"}, mssupport::LiveServiceHandler);
  if (routes != Routes::kViews) {
    router->Handle("/devicestatus", {"PUT", "POST", "OPTIONS"},
                   device_status::NewDeviceStatusHandler(incomingDeviceStatusChannel, chain));
  }
  // Without a model there is nothing to show, so even kViews then yields a router with the probes
  // alone.
  if (status == nullptr || routes == Routes::kIntake) return router;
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

namespace {

// Used both at start and by Take, so a reload hands the server the same set of settings as the
// start did.
http::ServerTls ServerTlsOf(const trust::ListenerTls& tls) {
  return {tls.context, tls.clientCertificates, tls.handshakeTimeout, tls.startSession};
}

// Serves one listener with its router for the life of the process; when listening fails it logs
// the error and returns.
void StartListener(boost::asio::io_context& ioc, ServiceListeners::Listener& started,
                   std::unique_ptr<http::Router> router) {
  // A snapshot for the start only. Whether the guard is installed is settled here once, while the
  // guard itself reads started.security anew for each request.
  const std::shared_ptr<const ListenerSecurity> listener = started.security.Get();
  // Without an access section every route is open: the router serves the requests itself.
  http::Handler handler = listener->access.Configured()
                              ? Guarded(*router, started.security)
                              : [router = router.get()](http::Request r, http::Exchange& exchange) {
                                  return router->Serve(std::move(r), exchange);
                                };
  auto server = std::make_unique<http::Server>(ioc, std::move(handler));
  server->SetName(listener->name);
  // TLS is set before Listen, so that no connection can be accepted in plain HTTP first.
  if (listener->tls) server->UseTls(ServerTlsOf(*listener->tls));
  support::Error err;
  // The port is a 64-bit setting: 0 or 65536 becomes an error here and is not passed to Listen.
  if (listener->port < 1 || listener->port > 65535) {
    err = support::Error::Format("listen: invalid port {}", listener->port);
  } else {
    err = server->Listen(listener->port, listener->address);
  }
  // On this return the server is destroyed before the router its handler points to, as locals go
  // in reverse order. The entry stays registered with a null server.
  if (!err.ok()) {
    logging::WithError(err).Error("http server exited with error");
    return;
  }
  // The router and the server live as long as the process.
  (void)router.release();
  // Set only after Listen has succeeded, so a non-null server means a listening one; Take relies
  // on this.
  started.server = server.release();
}

}  // namespace

void setupHTTPListener(
    boost::asio::io_context& ioc,
    support::Channel<device_status::DeviceStatusMessage>& incomingDeviceStatusChannel, int64_t port,
    watch::Chain& chain, StatusModel* status) {
  // Neither TLS nor access is set here, so the listener speaks plain HTTP with every route open,
  // and without views it serves both roles.
  ServiceSecurity security;
  security.main.name = "main";
  security.main.port = port;
  security.main.roles = {trust::Role::kPublish, trust::Role::kRead};
  setupHTTPListener(ioc, incomingDeviceStatusChannel, security, chain, status);
}

void setupHTTPListener(
    boost::asio::io_context& ioc,
    support::Channel<device_status::DeviceStatusMessage>& incomingDeviceStatusChannel,
    const ServiceSecurity& security, watch::Chain& chain, StatusModel* status,
    ServiceListeners* started) {
  if (started == nullptr) {
    // Kept for the life of the process, as the servers that use them.
    static auto* const kept = new std::list<ServiceListeners>();
    started = &kept->emplace_back();
  }
  logging::Info("HTTP interface starting on port {}", security.main.port);
  for (const std::string& warning : SecurityWarnings(security)) logging::Warn("{}", warning);
  // The entry is added before the listener starts, because the guard refers to it. With separate
  // views the main router leaves them out, so they can be reached on the second listener alone.
  StartListener(ioc, started->Add(security.main),
                NewServiceRouter(incomingDeviceStatusChannel, chain, status,
                                 security.views ? Routes::kIntake : Routes::kAll));
  if (security.views) {
    logging::Info("HTTP views interface starting on {} port {}", security.views->address,
                  security.views->port);
    // Reached even when the main listener could not listen, since StartListener only logs that;
    // the two ports fail independently.
    StartListener(ioc, started->Add(*security.views),
                  NewServiceRouter(incomingDeviceStatusChannel, chain, status, Routes::kViews));
  }
}

void ServiceListeners::Take(const ServiceSecurity& next) {
  // Entries are matched by name: one not named as next.main takes next.views, and keeps what it
  // has when next has no views.
  for (Listener& listener : listeners) {
    const ListenerSecurity* taken = &next.main;
    if (listener.security.Get()->name != next.main.name) {
      if (!next.views) continue;
      taken = &*next.views;
    }
    listener.security.Set(std::make_shared<const ListenerSecurity>(*taken));
    // The access was replaced one line above, so for a moment new tokens may already count while
    // the server still accepts on the former context. A listener without a server or without TLS
    // needs only the first step.
    if (listener.server != nullptr && taken->tls) listener.server->UseTls(ServerTlsOf(*taken->tls));
  }
}

std::shared_ptr<const ListenerSecurity> ServiceListeners::Current(std::string_view name) const {
  for (const Listener& listener : listeners) {
    std::shared_ptr<const ListenerSecurity> security = listener.security.Get();
    if (security->name == name) return security;
  }
  return nullptr;
}

}  // namespace app
