#include "http/listener.h"

#include <sys/resource.h>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <exception>
#include <string>
#include <utility>

#include "http/server.h"
#include "logging/logging.h"

namespace http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

Listener::Listener(asio::io_context& ioc, std::function<void(tcp::socket)> startSession)
    : ioc(ioc), startSession(std::move(startSession)) {}

support::Error Listener::Listen(int64_t port, std::size_t connections, std::string_view address) {
  if (port < 0 || port > 65535) return support::Error::Format("listen: invalid port {}", port);
  const auto p = static_cast<unsigned short>(port);

  maxConnections = connections;
  if (maxConnections == 0) {
    rlimit files{};
    std::size_t limit = 1024;
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
      limit = static_cast<std::size_t>(files.rlim_cur);
    } else if (files.rlim_cur == RLIM_INFINITY) {
      limit = 1 << 20;
    }
    maxConnections = limit > 2 * kReservedDescriptors ? limit - kReservedDescriptors : limit / 2;
  }

  error_code ec;
  acceptor.emplace(ioc);
  retryTimer.emplace(ioc);
  // The address given, or every interface: dual-stack first (IPv6 "::" that also takes IPv4),
  // IPv4 0.0.0.0 where IPv6 is missing.
  const bool everyInterface = address.empty();
  tcp::endpoint endpoint(asio::ip::address_v6::any(), p);
  if (!everyInterface) {
    const asio::ip::address ip = asio::ip::make_address(std::string(address), ec);
    if (ec) return support::Error::Format("listen on {}: not an IP address", address);
    endpoint = tcp::endpoint(ip, p);
  }
  acceptor->open(endpoint.protocol(), ec);
  if (!ec && everyInterface) acceptor->set_option(asio::ip::v6_only(false), ec);
  if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (everyInterface && ec && ec != asio::error::address_in_use) {
    error_code ignored;
    acceptor->close(ignored);
    endpoint = tcp::endpoint(asio::ip::address_v4::any(), p);
    ec.clear();
    acceptor->open(endpoint.protocol(), ec);
    if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor->bind(endpoint, ec);
  }
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error_code ignored;
    acceptor->close(ignored);
    if (!everyInterface) {
      return support::Error::Format("listen on {} port {}: {}", address, port, ec.message());
    }
    return support::Error::Format("listen on port {}: {}", port, ec.message());
  }
  Accept();
  return support::Error();
}

uint16_t Listener::Port() const {
  if (!acceptor) return 0;
  error_code ec;
  const auto endpoint = acceptor->local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

void Listener::Close() {
  closed = true;
  parked.reset();
  waitsForPlace = false;
  acceptor.reset();
  retryTimer.reset();
}

void Listener::Accept() {
  // The handlers hold the listener by plain pointer: they run on its io_context, which it
  // outlives, and never once it is closed.
  acceptor->async_accept([this](error_code ec, tcp::socket socket) {
    if (closed || ec == asio::error::operation_aborted) return;
    if (ec) {
      // For example out of file descriptors: pause, then accept again.
      logging::WithError(support::Error(ec.message()))
          .Error("http server failed to accept a connection, retrying");
      retryTimer->expires_after(kAcceptRetryPause);
      retryTimer->async_wait([this](error_code wec) {
        if (!wec && !closed) Accept();
      });
      return;
    }
    OnAccepted(std::move(socket));
  });
}

void Listener::OnAccepted(tcp::socket socket) {
  if (sessions >= maxConnections) {
    if (idle.empty()) {
      // Every connection is busy with a request: this one waits for a free place, later ones
      // in the listen queue.
      parked.emplace(std::move(socket));
      waitsForPlace = true;
      acceptPaused = true;
      return;
    }
    MakeRoom();
  }
  StartSession(std::move(socket));
  Accept();
}

void Listener::StartSession(tcp::socket socket) {
  try {
    startSession(std::move(socket));
  } catch (const std::exception& e) {
    // Out of memory for one more connection: it is closed (the session, if made, has ended).
    logging::WithError(support::Error(e.what())).Error("http server failed to start a session");
  }
}

void Listener::WaitsForRequest(IdleLink& session) {
  idle.push_back(session);
  if (parked) MakeRoom();  // a new connection waits for a place
}

// Closes the connection that has waited longest for a request header.
void Listener::MakeRoom() {
  if (idle.empty()) return;
  IdleLink& oldest = idle.front();
  oldest.unlink();
  oldest.Evict();
}

void Listener::SessionEnded() {
  --sessions;
  if (closed || !acceptPaused || sessions >= maxConnections) return;
  acceptPaused = false;
  // Not at once: the session that ended may be in the middle of one of its own steps.
  asio::post(ioc, [this] {
    if (!closed) Resume();
  });
}

void Listener::Resume() {
  if (parked) {
    tcp::socket socket = std::move(*parked);
    parked.reset();
    waitsForPlace = false;
    StartSession(std::move(socket));
  }
  Accept();
}

}  // namespace http
