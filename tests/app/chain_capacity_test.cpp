// The capacity of the chain, pinned exactly: the real intake, loader, logic controller and HAL
// message controller on one io_context, wired to a sender stand-in that holds each message until
// the test releases it. Every hand-off is unbuffered, so with the sender stalled the chain holds
// exactly four messages (sender, HAL message controller, logic controller, loader); the fifth
// request waits unanswered at the intake, and each release lets exactly one more through.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../http/test_client.h"
#include "../support/expect_ok.h"
#include "../support/unwatched_chain.h"
#include "app/routes.h"
#include "device_status/loader.h"
#include "device_status_store/in_memory_store.h"
#include "hal_generic/hal_controller.h"
#include "http/server.h"
#include "logic_generic/logic_controller.h"
#include "support/channel.h"
#include "support/loop_thread.h"

namespace {

using http_test::Client;

class AcceptAll : public hal_generic::Validator {
 public:
  bool ShouldStore(std::string_view, std::string_view) const override { return true; }
};

// Every run yields one message with one field.
class OneFieldGenerator : public hal_generic::MessageGenerator {
 public:
  support::Result<std::optional<hal_generic::Message>> GenerateMessage(
      hal_generic::TranslatedProperties) const override {
    return hal_generic::Message{{"F", support::TypedValue(true)}};
  }
  support::Result<hal_generic::TranslatedProperties> TranslateProperties(
      const device_status_store::DeviceStatusStore&) const override {
    return hal_generic::TranslatedProperties();
  }
  hal_generic::PropertyTranslation TranslateProperty(std::string_view,
                                                     std::string_view) const override {
    return {};
  }
};

class ChainCapacity : public ::testing::Test {
 protected:
  ChainCapacity() {
    auto& ioc = server->context();
    loop.Spawn(loader->DeviceStatusLoader());
    loop.Spawn(logic_generic::LogicController(*store, {}, support::CycleMode::kKept, trigger, ready,
                                              support::UnwatchedChain()));
    loop.Spawn(hal_generic::HalMsgGeneratorController(*store, generator, ready, toSender,
                                                      support::UnwatchedChain()));
    loop.Spawn(StalledSender());
    EXPECT_OK(server->Listen(0));
    server->Start();
    (void)ioc;
  }
  ~ChainCapacity() override { server->Stop(); }

  // Takes a message, then waits for a release before it takes the next.
  boost::asio::awaitable<void> StalledSender() {
    using boost::asio::as_tuple;
    using boost::asio::use_awaitable;
    for (;;) {
      auto [ec, message] = co_await toSender.async_receive(as_tuple(use_awaitable));
      if (ec) co_return;
      ++delivered;
      auto [releaseErr, unused] = co_await release.async_receive(as_tuple(use_awaitable));
      if (releaseErr) co_return;
    }
  }

  // Puts a message without reading the answer; returns once the request waits at the intake
  // (the loader is busy: the chain cannot move on by itself after that) or once it was answered
  // (the chain had room for it).
  void PutAndWaitAtTheIntake(Client& client) {
    client.Write("PUT", "/devicestatus", "{}");
    loop.WaitUntil([&] { return incoming.ready() || client.socket().available() > 0; });
  }

  std::unique_ptr<http::Server> server =
      std::make_unique<http::Server>([this](http::Request r, http::Exchange& exchange) {
        return router->Serve(std::move(r), exchange);
      });
  support::LoopThread loop{server->context()};
  std::shared_ptr<device_status_store::InMemoryDeviceStatusStore> store =
      device_status_store::NewDeviceStatusStore(std::chrono::nanoseconds(0));
  support::Channel<device_status::DeviceStatusMessage> incoming{server->context(), 0};
  support::Channel<std::string> trigger{server->context(), 0};
  support::Channel<std::string> ready{server->context(), 0};
  support::Channel<hal_generic::Message> toSender{server->context(), 0};
  support::Channel<int> release{server->context(), 0};
  std::unique_ptr<http::Router> router = app::NewServiceRouter(incoming, support::UnwatchedChain());
  std::shared_ptr<device_status::GenericLoader> loader = device_status::NewLoader(
      store, incoming, trigger, std::make_shared<AcceptAll>(), support::UnwatchedChain());
  OneFieldGenerator generator;
  std::atomic<int> delivered{0};
};

TEST_F(ChainCapacity, FourMessagesInTheStalledChainThenOneMorePerRelease) {
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 4; ++i) {
    clients.push_back(std::make_unique<Client>(server->Port()));
    EXPECT_EQ(clients.back()->Send("PUT", "/devicestatus", "{}").result_int(), 200u) << i;
  }
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Client waiting(server->Port());
    PutAndWaitAtTheIntake(waiting);
    EXPECT_EQ(delivered, 1 + round);              // the sender holds one message
    EXPECT_EQ(waiting.socket().available(), 0u);  // no answer while the chain is full

    ASSERT_TRUE(loop.Send(release, 1));
    EXPECT_EQ(waiting.Read().result_int(), 200u);  // one step: the waiting message was taken
    loop.WaitUntil([&] { return delivered == 2 + round; });
  }
}

}  // namespace
