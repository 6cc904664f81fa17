#pragma once
// The service router served on an ephemeral port of 127.0.0.1, for tests.
#include <gtest/gtest.h>

#include <memory>

#include "device_status/message.h"
#include "http/listener.h"
#include "http/server.h"
#include "support/handoff.h"

namespace http_test {

class ServiceServer {
 public:
  ServiceServer() {
    router_ = http::NewServiceRouter(channel);
    server_ = std::make_unique<http::Server>(
        [this](http::ResponseWriter& w, const http::Request& r) { router_->Serve(w, r); });
    EXPECT_FALSE(server_->Listen(0));
    server_->Start();
  }
  ~ServiceServer() {
    server_->Stop();
    channel.Close();
  }
  uint16_t port() const { return server_->Port(); }

  support::Handoff<device_status::DeviceStatusMessage> channel;

 private:
  std::unique_ptr<http::Router> router_;
  std::unique_ptr<http::Server> server_;
};

}  // namespace http_test
