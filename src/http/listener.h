#pragma once
// The accepting side of the server: takes new connections and keeps their number at the cap
// (see server.h). At the cap the connection that has waited longest for a request header is
// closed to make room; when none waits for one, the connection accepted last waits (parked) until
// a place is free, and later ones wait in the listen queue. A failed accept is retried after
// kAcceptRetryPause. Everything but Close runs on the io_context's thread.
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/intrusive/list.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "http/slots.h"
#include "support/error.h"

namespace http {

class Listener final : public ConnectionSlots {
 public:
  // startSession serves an accepted connection; the session reports to the listener while it
  // lives (SessionBegins, WaitsForRequest, SessionEnded).
  Listener(boost::asio::io_context& ioc,
           std::function<void(boost::asio::ip::tcp::socket)> startSession);
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Listens on every interface (dual-stack where IPv6 is available, else IPv4 0.0.0.0), or on
  // the given IP address, and starts accepting. maxConnections 0: the descriptor limit less
  // kReservedDescriptors.
  support::Error Listen(int64_t port, std::size_t maxConnections, std::string_view address = {});
  uint16_t Port() const;
  // Stops accepting; a parked connection is closed. The acceptor and its timer go with it:
  // call it before the io_context goes, on its thread or once it no longer runs.
  void Close();

  // From the sessions (ConnectionSlots).
  void SessionBegins() override { ++sessions; }
  void SessionEnded() override;
  void WaitsForRequest(IdleLink& session) override;

  // Whether an accepted connection waits for a place (any thread; for tests).
  bool Parked() const { return waitsForPlace.load(std::memory_order_relaxed); }

 private:
  using IdleList = boost::intrusive::list<IdleLink, boost::intrusive::constant_time_size<false>>;

  void Accept();
  void OnAccepted(boost::asio::ip::tcp::socket socket);
  void StartSession(boost::asio::ip::tcp::socket socket);
  void MakeRoom();
  void Resume();

  boost::asio::io_context& ioc;
  std::function<void(boost::asio::ip::tcp::socket)> startSession;
  std::size_t maxConnections = 0;
  std::size_t sessions = 0;  // counted against the cap
  bool acceptPaused = false;
  bool closed = false;
  IdleList idle;  // longest waiting first
  std::optional<boost::asio::ip::tcp::socket> parked;
  std::atomic<bool> waitsForPlace{false};  // parked has a connection
  std::optional<boost::asio::ip::tcp::acceptor> acceptor;
  std::optional<boost::asio::steady_timer> retryTimer;
};

}  // namespace http
