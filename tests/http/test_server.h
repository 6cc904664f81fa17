#pragma once
// The service router served on an ephemeral port of 127.0.0.1, for tests. The intake's queue
// lives on the server's io_context; the test takes from it through `loop`.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "../support/expect_ok.h"
#include "../support/unwatched_chain.h"
#include "../testing/eventually.h"
#include "app/routes.h"
#include "device_status/message.h"
#include "http/server.h"
#include "support/channel.h"
#include "support/loop_thread.h"

namespace http_test {

using dml_testing::Eventually;

class ServiceServer {
 public:
  ServiceServer()
      : server_(std::make_unique<http::Server>([this](http::Request r, http::Exchange& exchange)
                                                   -> boost::asio::awaitable<http::Response> {
          ++inHandler_;
          http::Response response = co_await router_->Serve(std::move(r), exchange);
          --inHandler_;
          co_return response;
        })),
        loop(server_->context()),
        channel(server_->context(), 0),
        router_(app::NewServiceRouter(channel, support::UnwatchedChain())) {
    EXPECT_OK(server_->Listen(0));
    server_->Start();
  }
  ~ServiceServer() { server_->Stop(); }
  uint16_t port() const { return server_->Port(); }

  // Takes the next message offered to the loader's queue (waits for one).
  std::optional<device_status::DeviceStatusMessage> Take() { return loop.Receive(channel); }
  // How many requests wait at the queue for the loader: the requests whose handler has not
  // answered yet (only the intake's handler waits, and only there).
  std::size_t Waiting() const { return inHandler_; }

 private:
  std::unique_ptr<http::Server> server_;  // first: its io_context outlives the queue

 public:
  support::LoopThread loop;
  support::Channel<device_status::DeviceStatusMessage> channel;

 private:
  std::unique_ptr<http::Router> router_;
  std::atomic<std::size_t> inHandler_{0};
};

}  // namespace http_test
