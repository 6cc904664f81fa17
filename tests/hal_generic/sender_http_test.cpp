#include "hal_generic/sender_http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "logging/capture.h"
#include "support/json_writer.h"
#include "test_http_server.h"

namespace hal_generic {
namespace {

using logging::Level;
using namespace std::chrono_literals;

constexpr char kSent[] = "Message sent to HAL layer, response code {}";
constexpr char kSendFailed[] = "failed to send content to HAL layer";
constexpr char kCreateFailed[] = "failed to create http put request";

Message SmallMessage() { return Message{{"B", int64_t{5}}, {"a", std::string("x")}, {"A1", true}}; }

// Runs a sender on url, hands it every message in turn and waits until it has handled the last.
void RunSender(const std::string& url, const std::vector<Message>& messages) {
  support::Handoff<Message> queue;
  std::thread sender([&] { SenderHTTP(url, queue); });
  for (const auto& message : messages) queue.Put(message);
  queue.Close();  // the sender finishes the message in hand, then sees the closed queue
  sender.join();
}

// A port of 127.0.0.1 on which nobody listens.
int RefusingPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::vector<logging::CapturedEntry> ErrorEntries(const logging::Capture& capture) {
  std::vector<logging::CapturedEntry> errors;
  for (const auto& e : capture.Entries()) {
    if (e.level <= Level::Error) errors.push_back(e);
  }
  return errors;
}

TEST(SenderHTTP, PutsTheJsonBodyWithContentTypeAndNoExpectHeader) {
  hal_test::TestHttpServer server;
  server.SetStatus(204);
  // A body large enough that the library would otherwise ask for "100-continue".
  Message large = SmallMessage();
  large["big"] = std::string(2 * 1024 * 1024, 'z');

  RunSender(server.Url("/cip/assemblies"), {SmallMessage(), large});

  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "PUT");
  EXPECT_EQ(requests[0].path, "/cip/assemblies");
  EXPECT_EQ(requests[0].body, R"({"A1":true,"B":5,"a":"x"})");
  EXPECT_EQ(requests[1].body, support::EncodeObject(large));
  for (const auto& request : requests) {
    EXPECT_EQ(request.headers.count("content-type"), 1u);
    EXPECT_EQ(request.Header("content-type"), "application/json");
    EXPECT_FALSE(request.HasHeader("expect"));
    EXPECT_EQ(request.Header("content-length"), std::to_string(request.body.size()));
  }
}

struct StatusCase {
  int status;
  bool accepted;
};

class SenderStatus : public ::testing::TestWithParam<StatusCase> {};

TEST_P(SenderStatus, LogsTheAnswer) {
  const auto [status, accepted] = GetParam();
  hal_test::TestHttpServer server;
  server.SetStatus(status);
  logging::Capture capture;

  RunSender(server.Url(), {SmallMessage()});

  const std::string sent = fmt::format(kSent, status);
  const std::string rejected =
      fmt::format("HAL layer didn't accept our message, response {}", status);
  std::vector<std::pair<Level, std::string>> expected;
  if (!accepted) expected.emplace_back(Level::Error, rejected);
  expected.emplace_back(Level::Debug, sent);

  std::vector<std::pair<Level, std::string>> got;
  for (const auto& e : capture.Entries()) {
    got.emplace_back(e.level, e.message);
    EXPECT_EQ(e.error, "") << e.message;  // neither line carries an error field
  }
  EXPECT_EQ(got, expected);
}

INSTANTIATE_TEST_SUITE_P(Statuses, SenderStatus,
                         ::testing::Values(StatusCase{200, true}, StatusCase{204, true},
                                           StatusCase{201, false}, StatusCase{202, false},
                                           StatusCase{500, false}),
                         [](const auto& info) { return std::to_string(info.param.status); });

TEST(SenderHTTP, ReusesOneConnectionForConsecutiveMessages) {
  hal_test::TestHttpServer server;
  server.SetStatus(200);  // answers with a body, which the sender must read to reuse the link
  logging::Capture capture;

  RunSender(server.Url(), {SmallMessage(), SmallMessage(), SmallMessage(), SmallMessage()});

  EXPECT_EQ(server.Requests().size(), 4u);
  EXPECT_EQ(server.AcceptedConnections(), 1u);
  EXPECT_EQ(capture.Count(Level::Debug, fmt::format(kSent, 200)), 4u);
}

TEST(SenderHTTP, TimesOutAfterOneSecondAndSendsTheNextMessage) {
  hal_test::TestHttpServer server;
  server.SetStatus(204);
  server.SetDelay(5s);
  logging::Capture capture;

  support::Handoff<Message> queue;
  std::thread sender([&] { SenderHTTP(server.Url(), queue); });
  queue.Put(SmallMessage());
  ASSERT_TRUE(server.WaitForRequests(1, 5s));
  server.SetDelay(0ms);  // the next request is answered at once
  const auto start = std::chrono::steady_clock::now();
  queue.Put(SmallMessage());  // taken once the first delivery has given up
  const auto waited = std::chrono::steady_clock::now() - start;
  queue.Close();
  sender.join();

  EXPECT_LT(waited, 3s);  // bounded by the request timeout, not by the server's delay
  const auto failures = capture.Find(kSendFailed);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].level, Level::Error);
  EXPECT_NE(failures[0].error, "");
  EXPECT_EQ(capture.Count(Level::Debug, fmt::format(kSent, 204)), 1u);
  EXPECT_EQ(server.Requests().size(), 2u);
}

struct UrlCase {
  const char* name;
  std::string url;
  const char* expected;  // the error line logged for every message
};

class SenderBadUrl : public ::testing::TestWithParam<UrlCase> {};

TEST_P(SenderBadUrl, LogsEveryMessageAndGoesOn) {
  const auto& param = GetParam();
  logging::Capture capture;

  RunSender(param.url, {SmallMessage(), SmallMessage()});

  const auto errors = ErrorEntries(capture);
  ASSERT_EQ(errors.size(), 2u);
  for (const auto& e : errors) {
    EXPECT_EQ(e.message, param.expected);
    EXPECT_NE(e.error, "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Urls, SenderBadUrl,
    ::testing::Values(UrlCase{"Empty", "", kSendFailed},
                      UrlCase{"NoScheme", "127.0.0.1:1/cip", kSendFailed},
                      UrlCase{"RelativePath", "/cip", kSendFailed},
                      UrlCase{"FtpScheme", "ftp://127.0.0.1:1/cip", kSendFailed},
                      UrlCase{"NoHost", "http://", kSendFailed},
                      UrlCase{"Refused", "http://127.0.0.1:" + std::to_string(RefusingPort()) + "/",
                              kSendFailed},
                      UrlCase{"BlankInHost", "http://bad host/", kCreateFailed},
                      UrlCase{"PortOutOfRange", "http://127.0.0.1:99999/", kCreateFailed},
                      UrlCase{"BrokenIPv6", "http://[::1/", kCreateFailed}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SenderHTTP, NeverLogsThePasswordOfTheUrl) {
  constexpr char kPassword[] = "s3cr%65t";  // decodes to "s3cret"
  hal_test::TestHttpServer server;
  server.SetStatus(500);
  const std::string credentials = std::string("user:") + kPassword + "@";
  const std::vector<std::string> urls = {
      "http://" + credentials + "127.0.0.1:" + std::to_string(server.Port()) + "/",
      "http://" + credentials + "127.0.0.1:" + std::to_string(RefusingPort()) + "/",
      "http://" + credentials + "bad host/",
      "ftp://" + credentials + "127.0.0.1:1/",
  };
  logging::Capture capture;
  for (const auto& url : urls) RunSender(url, {SmallMessage()});

  const auto entries = capture.Entries();
  ASSERT_GE(entries.size(), urls.size());
  bool masked = false;
  for (const auto& e : entries) {
    for (const std::string& secret : {std::string(kPassword), std::string("s3cret")}) {
      EXPECT_EQ(e.message.find(secret), std::string::npos) << e.message;
      EXPECT_EQ(e.error.find(secret), std::string::npos) << e.error;
    }
    if (e.error.find("user:xxxxx@127.0.0.1") != std::string::npos) masked = true;
  }
  EXPECT_TRUE(masked) << "a failed send names the URL with its password masked";
  // The credentials still reach the server.
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_TRUE(server.Requests()[0].HasHeader("authorization"));
}

}  // namespace
}  // namespace hal_generic
