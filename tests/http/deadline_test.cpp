// The deadlines of a connection's steps: a request that does not arrive in time closes the
// connection, and requests that keep coming keep it open however long it lives.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/read.hpp>
#include <chrono>
#include <string>
#include <thread>

#include "../support/expect_ok.h"
#include "http/server.h"
#include "test_client.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kTimeout = 1000ms;

struct DeadlineServer {
  DeadlineServer()
      : server(
            [](http::Request, http::Exchange&) -> boost::asio::awaitable<http::Response> {
              http::Response response;
              response.body() = "ok";
              co_return response;
            },
            http::ServerLimits{.requestTimeout = kTimeout, .lingerTime = kTimeout}) {
    EXPECT_OK(server.Listen(0));
    server.Start();
  }
  http::Server server;
};

// Reads until the server closes the connection; false when it stays open for 20 s.
bool ClosedByServer(http_test::Client& client) {
  timeval limit{.tv_sec = 20, .tv_usec = 0};
  setsockopt(client.socket().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char byte;
  boost::system::error_code ec;
  boost::asio::read(client.socket(), boost::asio::buffer(&byte, 1), ec);
  return ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
}

TEST(Deadline, HalfSentRequestIsClosed) {
  DeadlineServer s;
  http_test::Client client(s.server.Port());
  client.WriteRaw("GET / HTTP/1.1\r\nHost: x\r\n");
  EXPECT_TRUE(ClosedByServer(client));
}

TEST(Deadline, IdleKeptAliveConnectionIsClosed) {
  DeadlineServer s;
  http_test::Client client(s.server.Port());
  EXPECT_EQ(client.Send("GET", "/").result_int(), 200u);
  EXPECT_TRUE(ClosedByServer(client));
}

// Each request moves the deadline on; the first deadline passing must not close a connection
// whose later request reset it. The pauses are the scenario, not synchronisation.
TEST(Deadline, EachRequestMovesTheDeadlineOn) {
  DeadlineServer s;
  http_test::Client client(s.server.Port());
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(client.Send("GET", "/").result_int(), 200u) << i;
    std::this_thread::sleep_for(kTimeout * 6 / 10);
  }
  EXPECT_EQ(client.Send("GET", "/").result_int(), 200u);
}

}  // namespace
