#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../http/test_client.h"
#include "../http/test_server.h"
#include "device_status/decode.h"
#include "device_status/handler.h"
#include "device_status/message.h"
#include "http/server.h"
#include "logging/capture.h"
#include "support/channel.h"
#include "support/loop_thread.h"
#include "watch/chain.h"

namespace {

using device_status::DeviceStatusMessage;
using http_test::Client;
using http_test::HeaderOf;

std::string MessageFor(const std::string& device) {
  return R"({"Device":[{"deviceIdentification":")" + device +
         R"(","deviceIsAvailable":true,"DeviceProperty":[{"propertyName":"p",)"
         R"("propertyValue":"v","propertyIsAvailable":true}]}]})";
}

using http_test::Eventually;

struct IntakeCase {
  const char* method;
  std::string body;
  bool queued;  // decodes: queued and answered 200 once taken; otherwise 500
};

TEST(Intake, AnswersBySenderTable) {
  const IntakeCase cases[] = {
      {"PUT", MessageFor("A"), true},
      {"POST", MessageFor("B"), true},
      {"OPTIONS", MessageFor("C"), true},
      {"PUT", "{}", true},
      {"POST", "null", true},
      {"PUT", R"({"Device":[{"DeviceProperty":[{"propertyValue":1}]}]})", false},
      {"PUT", "{", false},
      {"PUT", "", false},
      {"OPTIONS", "", false},
  };
  http_test::ServiceServer server;
  Client client(server.port());
  for (const IntakeCase& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.body);
    logging::Capture capture;
    http_test::Response res;
    if (c.queued) {
      auto answer = std::async(std::launch::async,
                               [&] { return client.Send(c.method, "/devicestatus", c.body); });
      const auto taken = server.Take();
      ASSERT_TRUE(taken);
      res = answer.get();
      EXPECT_EQ(res.result_int(), 200u);
      EXPECT_EQ(res.body(), "");
    } else {
      res = client.Send(c.method, "/devicestatus", c.body);
      EXPECT_EQ(res.result_int(), 500u);
      EXPECT_EQ(res.body(), "Error reading request body\n");
      EXPECT_EQ(HeaderOf(res, "Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(HeaderOf(res, "X-Content-Type-Options"), "nosniff");
      const auto logged = capture.Find("Failed to decode received device status message");
      ASSERT_EQ(logged.size(), 1u);
      EXPECT_EQ(logged[0].level, logging::Level::Error);
      EXPECT_FALSE(logged[0].error.empty());
      EXPECT_EQ(server.Waiting(), 0u);
    }
    EXPECT_EQ(HeaderOf(res, "Access-Control-Allow-Methods"), "PUT,POST,OPTIONS");
    EXPECT_EQ(HeaderOf(res, "Access-Control-Allow-Origin"), "<absent>");
    EXPECT_EQ(capture.Count(logging::Level::Info, "Received device status message"), 1u);
  }
}

TEST(Intake, QueuesTheDecodedMessageAndAnswersOnlyOnceTaken) {
  http_test::ServiceServer server;
  Client client(server.port());
  auto answer = std::async(std::launch::async,
                           [&] { return client.Send("PUT", "/devicestatus", MessageFor("X")); });
  ASSERT_TRUE(Eventually([&] { return server.Waiting() == 1; }));
  EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);

  const auto taken = server.Take();
  ASSERT_TRUE(taken);
  ASSERT_EQ(taken->Device.size(), 1u);
  EXPECT_EQ(taken->Device[0].DeviceIdentification, "X");
  EXPECT_EQ(taken->Device[0].DeviceProperty.at(0).PropertyValue, "v");
  EXPECT_EQ(answer.get().result_int(), 200u);
  // The connection is kept alive for the next request.
  EXPECT_EQ(client.Send("GET", "/livez").result_int(), 200u);
}

TEST(Intake, ProbesAnswerWhileManyRequestsWaitAndWaitersAreTakenInOrder) {
  constexpr int kWaiting = 200;
  http_test::ServiceServer server;
  std::vector<std::unique_ptr<Client>> publishers;
  for (int i = 0; i < kWaiting; ++i) {
    publishers.push_back(std::make_unique<Client>(server.port()));
    publishers.back()->Write("PUT", "/devicestatus", MessageFor(fmt::format("D{}", i)));
    // One at a time, so the order of arrival at the hand-off is known.
    ASSERT_TRUE(Eventually([&] { return server.Waiting() == std::size_t(i) + 1; }));
  }

  Client probe(server.port());
  EXPECT_EQ(probe.Send("GET", "/livez").result_int(), 200u);
  EXPECT_EQ(probe.Send("GET", "/readyz").result_int(), 200u);
  EXPECT_EQ(probe.Send("GET", "/infoz").result_int(), 200u);

  for (int i = 0; i < kWaiting; ++i) {
    const auto taken = server.Take();
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->Device.at(0).DeviceIdentification, fmt::format("D{}", i));
  }
  for (auto& publisher : publishers) EXPECT_EQ(publisher->Read().result_int(), 200u);
}

TEST(Intake, MessageOfAClientThatLeftIsStillDelivered) {
  http_test::ServiceServer server;
  {
    Client gone(server.port());
    gone.Write("POST", "/devicestatus", MessageFor("gone"));
    ASSERT_TRUE(Eventually([&] { return server.Waiting() == 1; }));
  }  // the client closes its connection while its message waits
  const auto taken = server.Take();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->Device.at(0).DeviceIdentification, "gone");

  EXPECT_EQ(Client(server.port()).Send("GET", "/livez").result_int(), 200u);
  // A request still waiting when the server stops: nothing breaks on the way out.
  Client left(server.port());
  left.Write("PUT", "/devicestatus", "{}");
  ASSERT_TRUE(Eventually([&] { return server.Waiting() == 1; }));
}

// The intake's own handler behind a server with the given budget, counting in a chain of its own.
class BudgetedIntake {
 public:
  explicit BudgetedIntake(std::size_t budget)
      : server([this](http::Request r,
                      http::Exchange& exchange) { return handler(std::move(r), exchange); },
               http::ServerLimits{.bodyBudgetBytes = budget}),
        loop(server.context()),
        channel(server.context(), 0),
        handler(device_status::NewDeviceStatusHandler(channel, chain)) {
    EXPECT_OK(server.Listen(0));
    server.Start();
  }
  ~BudgetedIntake() { server.Stop(); }

  watch::Chain chain;
  http::Server server;  // before the queue: its io_context outlives it
  support::LoopThread loop;
  support::Channel<DeviceStatusMessage> channel;

 private:
  device_status::DeviceStatusHandler handler;
};

// A message that decodes but finds no room to wait for the loader (the decoded message weighs
// more than its body) is answered 503 and counted as decoded and busy; the one already waiting
// is still delivered.
TEST(Intake, DecodedMessageWithoutRoomToWaitIsAnswered503) {
  std::string body = R"({"Device":[{"deviceIdentification":"D","DeviceProperty":[{})";
  for (int i = 1; i < 2000; ++i) body += ",{}";
  body += "]}]}";
  const std::size_t decoded =
      device_status::DecodeBounded(body, device_status::DecodeLimits()).bytes;
  // Room for one decoded message beside the next body and its read buffer, not for two messages.
  const std::size_t budget = decoded + body.size() + 64 * 1024;
  ASSERT_LT(budget, 2 * decoded);
  BudgetedIntake intake(budget);

  Client first(intake.server.Port());
  first.Write("PUT", "/devicestatus", body);
  ASSERT_TRUE(Eventually([&] { return intake.chain.Read().waiting == 1; }));
  logging::Capture capture;
  Client second(intake.server.Port());
  const http_test::Response refused = second.Send("PUT", "/devicestatus", body);
  EXPECT_EQ(refused.result_int(), 503u);
  EXPECT_EQ(refused.body(), "server busy\n");
  EXPECT_FALSE(refused.keep_alive());
  EXPECT_EQ(capture.Count(logging::Level::Error, "Refused device status message: server busy"), 1u);
  const watch::Counters counts = intake.chain.Read();
  EXPECT_EQ(counts.received, 2u);
  EXPECT_EQ(counts.decoded, 2u);
  EXPECT_EQ(counts.busy, 1u);

  const auto taken = intake.loop.Receive(intake.channel);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->Device.at(0).DeviceProperty.size(), 2000u);
  EXPECT_EQ(first.Read().result_int(), 200u);
}

TEST(Intake, MessageTheLoaderNeverTakesIsAnswered503) {
  http_test::ServiceServer server;
  Client client(server.port());
  logging::Capture capture;
  auto answer = std::async(std::launch::async,
                           [&] { return client.Send("PUT", "/devicestatus", MessageFor("A")); });
  ASSERT_TRUE(Eventually([&] { return server.Waiting() == 1; }));
  server.loop.Close(server.channel);  // the loader's queue goes away with the message in it

  const http_test::Response res = answer.get();
  EXPECT_EQ(res.result_int(), 503u);
  EXPECT_EQ(res.body(), "server busy\n");
  EXPECT_TRUE(capture.Contains(logging::Level::Error,
                               "Refused device status message: not taken by the loader"));
}

// A message beyond the limits is refused while it is decoded: 413, a body that says why and one
// log line, never a line per element; nothing reaches the loader.
TEST(Intake, TooLargeMessageIsRefusedWith413) {
  std::string body = R"({"Device":[{"deviceIdentification":"COCE_IVG","DeviceProperty":[)";
  for (int i = 0; i < 100001; ++i) body += i == 0 ? "{}" : ",{}";
  body += "]}]}";
  http_test::ServiceServer server;
  logging::Capture capture;
  const auto res = Client(server.port()).Send("PUT", "/devicestatus", body);
  EXPECT_EQ(res.result_int(), 413u);
  EXPECT_EQ(res.body(),
            "Device status message too large: more than 100000 properties in one message\n");
  const auto logged = capture.Find("Refused device status message: too large");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].error, "more than 100000 properties in one message");
  EXPECT_EQ(capture.Count(logging::Level::Error, "Failed to decode received device status message"),
            0u);
  EXPECT_EQ(server.Waiting(), 0u);
}

}  // namespace
