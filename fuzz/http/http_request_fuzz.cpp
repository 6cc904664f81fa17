// Arbitrary bytes as a whole HTTP request to the real server, in process: the service router on
// an ephemeral port, a loader stand-in that takes every message at once. The server must answer
// or close, never crash, and keep serving probes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "app/routes.h"
#include "device_status/message.h"
#include "http/server.h"
#include "support/channel.h"

namespace {

// Lives for the whole run (never destroyed): the server's thread keeps running.
struct Fixture {
  watch::Chain chain;  // the intake counts into it; nothing reads it
  std::unique_ptr<http::Server> server;
  std::unique_ptr<support::Channel<device_status::DeviceStatusMessage>> channel;
  std::unique_ptr<http::Router> router;
  Fixture() {
    server = std::make_unique<http::Server>([this](http::Request r, http::Exchange& exchange) {
      return router->Serve(std::move(r), exchange);
    });
    channel = std::make_unique<support::Channel<device_status::DeviceStatusMessage>>(
        server->context(), 0);
    router = app::NewServiceRouter(*channel, chain);
    if (!server->Listen(0).ok()) std::abort();
    // The loader stand-in takes every message at once, on the server's thread.
    boost::asio::co_spawn(
        server->context(),
        [this]() -> boost::asio::awaitable<void> {
          for (;;) {
            auto [ec, message] =
                co_await channel->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
            if (ec) co_return;
          }
        },
        boost::asio::detached);
    server->Start();
  }
};

using Clock = std::chrono::steady_clock;

// poll() until the deadline; libFuzzer's timers interrupt system calls, which are then retried.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

// Sends the bytes, half-closes, and reads until the server closes (bounded wait). The socket is
// closed with a reset, so that thousands of exchanges leave no ports in TIME_WAIT behind.
std::string Exchange(uint16_t port, const uint8_t* data, size_t size) {
  const auto deadline = Clock::now() + std::chrono::seconds(2);
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) std::abort();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // An interrupted connect goes on in the background: wait for it and take its result.
    int err = errno;
    socklen_t len = sizeof err;
    if (err != EINTR || !WaitFor(fd, POLLOUT, deadline) ||
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      std::abort();
    }
  }
  size_t sent = 0;
  while (sent < size) {
    const ssize_t n = send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  shutdown(fd, SHUT_WR);
  std::string answer;
  char buf[4096];
  while (WaitFor(fd, POLLIN, deadline)) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  const linger reset{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  close(fd);
  return answer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture* fixture = new Fixture();
  const uint16_t port = fixture->server->Port();
  Exchange(port, data, size);
  static const std::string probe = "GET /livez HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const std::string answer =
      Exchange(port, reinterpret_cast<const uint8_t*>(probe.data()), probe.size());
  if (answer.rfind("HTTP/1.1 200", 0) != 0) std::abort();  // the server still serves probes
  return 0;
}
