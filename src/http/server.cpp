#include "http/server.h"

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "http/listener.h"
#include "http/session.h"
#include "logging/logging.h"

namespace http {

namespace asio = boost::asio;

struct Server::Core {
  Core(asio::io_context* external, Handler handler, ServerLimits limits)
      : owned(external ? nullptr : std::make_unique<asio::io_context>(1)),
        ioc(external ? *external : *owned),
        sessions{std::move(handler),
                 limits,
                 Budget(limits.bodyBudgetBytes),
                 &listener,
                 support::SecondText(FormatHttpDate),
                 "main"},
        listener(ioc, [this](asio::ip::tcp::socket socket) {
          StartSession(std::move(socket), sessions);
        }) {
    if (owned) work.emplace(ioc.get_executor());
  }
  ~Core() {
    listener.Close();
    work.reset();
    // Sessions still pending in an own io_context end with it, while the listener and the
    // budget that they report to are still there.
    owned.reset();
  }

  std::unique_ptr<asio::io_context> owned;
  asio::io_context& ioc;
  SessionContext sessions;
  Listener listener;
  // Keeps run() of an own io_context going while nothing is pending (accepting paused, every
  // answer waiting).
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::atomic<bool> stopped{false};
};

Server::Server(Handler handler, ServerLimits limits)
    : core(std::make_unique<Core>(nullptr, std::move(handler), limits)) {}

Server::Server(asio::io_context& ioc, Handler handler, ServerLimits limits)
    : core(std::make_unique<Core>(&ioc, std::move(handler), limits)) {}

Server::~Server() { Stop(); }

void Server::UseTls(ServerTls tls) {
  core->sessions.tls.Set(std::make_shared<const ServerTls>(std::move(tls)));
}

void Server::SetName(std::string name) { core->sessions.name = std::move(name); }

support::Error Server::Listen(int64_t port, std::string_view address) {
  return core->listener.Listen(port, core->sessions.limits.maxConnections, address);
}

uint16_t Server::Port() const { return core->listener.Port(); }

bool Server::ConnectionParked() const { return core->listener.Parked(); }

asio::io_context& Server::context() { return core->ioc; }

void Server::Run() {
  // A completion that throws ends run(); the session it belonged to is gone with it, the server
  // serves on.
  for (;;) {
    try {
      core->ioc.run();
      return;
    } catch (const std::exception& e) {
      logging::WithError(support::Error(e.what())).Error("http server failed to serve a request");
    } catch (...) {
      logging::WithError(support::Error("unknown exception"))
          .Error("http server failed to serve a request");
    }
  }
}

void Server::Start() {
  thread = std::thread([this] { Run(); });
}

void Server::Stop() {
  if (core->stopped.exchange(true)) return;
  if (core->owned) {
    core->ioc.stop();
    if (thread.joinable()) thread.join();
  }
  core->listener.Close();
}

}  // namespace http
