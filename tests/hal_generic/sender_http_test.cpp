#include "hal_generic/sender_http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../support/unwatched_chain.h"
#include "hal_generic/http_client.h"
#include "logging/capture.h"
#include "support/channel.h"
#include "support/json_writer.h"
#include "testing/recording_server.h"

namespace hal_generic {
namespace {

namespace asio = boost::asio;
using logging::Level;
using namespace std::chrono_literals;

constexpr char kSent[] = "Message sent to HAL layer, response code {}";
constexpr char kSendFailed[] = "failed to send content to HAL layer";
constexpr char kCreateFailed[] = "failed to create http put request";

Message SmallMessage() { return Message{{"B", int64_t{5}}, {"a", std::string("x")}, {"A1", true}}; }

// A sender on url, run by an io_context on a thread of its own and fed from the test's thread.
// Every use of the channel is posted to the io_context's thread.
class SenderRun {
 public:
  explicit SenderRun(std::string url) {
    asio::co_spawn(ioc_, SenderHTTP(std::move(url), channel_, support::UnwatchedChain()),
                   [this](std::exception_ptr e) { failure_ = e; });
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~SenderRun() { Close(); }
  SenderRun(const SenderRun&) = delete;
  SenderRun& operator=(const SenderRun&) = delete;

  asio::io_context& context() { return ioc_; }

  // Offers message and returns once the sender has taken it.
  void Put(Message message) {
    std::promise<void> taken;
    asio::post(ioc_, [&] {
      channel_.async_send(boost::system::error_code(), std::move(message),
                          [&taken](boost::system::error_code) { taken.set_value(); });
    });
    taken.get_future().get();
  }

  // The sender finishes the message in hand, sees the closed channel and returns.
  void Close() {
    if (!thread_.joinable()) return;
    asio::post(ioc_, [this] { channel_.close(); });
    work_.reset();
    thread_.join();
    EXPECT_FALSE(failure_) << "the sender ended with an exception";
  }

 private:
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{ioc_.get_executor()};
  support::Channel<Message> channel_{ioc_, 0};
  std::exception_ptr failure_;
  std::thread thread_;
};

// Runs a sender on url, hands it every message in turn and waits until it has handled the last.
void RunSender(const std::string& url, const std::vector<Message>& messages) {
  SenderRun run(url);
  for (const auto& message : messages) run.Put(message);
  run.Close();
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
  dml_testing::RecordingServer server;
  server.SetStatus(204);
  // A body large enough that some clients would ask for "100-continue" first.
  const Message large{{"B", int64_t{5}},
                      {"a", std::string("x")},
                      {"A1", true},
                      {"big", std::string(2 * 1024 * 1024, 'z')}};

  RunSender(server.Url("/cip/assemblies"), {SmallMessage(), large});

  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "PUT");
  EXPECT_EQ(requests[0].path, "/cip/assemblies");
  EXPECT_EQ(requests[0].body, R"({"A1":true,"B":5,"a":"x"})");
  EXPECT_EQ(requests[1].body,
            R"({"A1":true,"B":5,"a":"x","big":")" + std::string(2 * 1024 * 1024, 'z') + "\"}");
  for (const auto& request : requests) {
    EXPECT_EQ(request.Header("host"), "127.0.0.1:" + std::to_string(server.Port()));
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
  dml_testing::RecordingServer server;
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
  dml_testing::RecordingServer server;
  server.SetStatus(200);  // answers with a body, which the sender must read to reuse the link
  logging::Capture capture;

  RunSender(server.Url(), {SmallMessage(), SmallMessage(), SmallMessage(), SmallMessage()});

  EXPECT_EQ(server.Requests().size(), 4u);
  EXPECT_EQ(server.AcceptedConnections(), 1u);
  EXPECT_EQ(capture.Count(Level::Debug, fmt::format(kSent, 200)), 4u);
}

TEST(SenderHTTP, TimesOutAfterOneSecondAndSendsTheNextMessage) {
  dml_testing::RecordingServer server;
  server.SetStatus(204);
  server.SetDelay(5s);
  logging::Capture capture;

  SenderRun run(server.Url());
  run.Put(SmallMessage());
  ASSERT_TRUE(server.WaitForRequests(1, 5s));
  server.SetDelay(0ms);  // the next request is answered at once
  const auto start = std::chrono::steady_clock::now();
  run.Put(SmallMessage());  // taken once the first delivery has given up
  const auto waited = std::chrono::steady_clock::now() - start;
  run.Close();

  EXPECT_LT(waited, 3s);  // bounded by the request timeout, not by the server's delay
  const auto failures = capture.Find(kSendFailed);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].level, Level::Error);
  EXPECT_EQ(failures[0].error, "PUT " + server.Url() + ": timed out after 1000 ms");
  EXPECT_EQ(capture.Count(Level::Debug, fmt::format(kSent, 204)), 1u);
  EXPECT_EQ(server.Requests().size(), 2u);
}

// The sender shares its io_context's one thread with every other stage: while a PUT waits for
// its answer, other work on that io_context goes on.
TEST(SenderHTTP, LeavesItsThreadToOtherTasksWhileAnAnswerIsAwaited) {
  dml_testing::RecordingServer server;
  server.SetStatus(204);
  server.SetDelay(5s);  // longer than the request timeout
  logging::Capture capture;
  const std::string sent = fmt::format(kSent, 204);

  SenderRun run(server.Url());
  run.Put(SmallMessage());
  ASSERT_TRUE(server.WaitForRequests(1, 5s));

  // A timer on the sender's io_context; it records whether the PUT was still unfinished when it
  // fired. A sender blocking the thread would let it fire only after the PUT had timed out.
  std::promise<bool> putPending;
  asio::post(run.context(), [&] {
    auto timer = std::make_shared<asio::steady_timer>(run.context(), 10ms);
    timer->async_wait([&, timer](boost::system::error_code) {
      putPending.set_value(capture.Find(kSendFailed).empty() &&
                           capture.Count(Level::Debug, sent) == 0);
    });
  });
  EXPECT_TRUE(putPending.get_future().get());
  run.Close();

  // The PUT itself still ends at its timeout.
  const auto failures = capture.Find(kSendFailed);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].error, "PUT " + server.Url() + ": timed out after 1000 ms");
}

struct UrlCase {
  const char* name;
  std::string url;
  const char* expected;  // the error line logged for every message
  const char* reason;    // a part of its error field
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
    EXPECT_NE(e.error.find(param.reason), std::string::npos) << e.error;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Urls, SenderBadUrl,
    ::testing::Values(
        UrlCase{"Empty", "", kSendFailed, "no URL configured"},
        UrlCase{"NoScheme", "127.0.0.1:1/cip", kSendFailed, "without a usable scheme"},
        UrlCase{"RelativePath", "/cip", kSendFailed, "without a usable scheme"},
        UrlCase{"FtpScheme", "ftp://127.0.0.1:1/cip", kSendFailed,
                "PUT ftp://127.0.0.1:1/cip: unsupported scheme"},
        UrlCase{"Https", "https://127.0.0.1:1/cip", kSendFailed,
                "PUT https://127.0.0.1:1/cip: https needs TLS settings"},
        UrlCase{"NoHost", "http://", kSendFailed, "without a host"},
        UrlCase{"Refused", "http://127.0.0.1:" + std::to_string(RefusingPort()) + "/", kSendFailed,
                "/: connection refused"},
        // "cannot resolve host", or a timeout where the name service is slow to say no
        UrlCase{"UnknownHost", "http://no-such-host.invalid/", kSendFailed,
                "PUT http://no-such-host.invalid/: "},
        UrlCase{"BlankInHost", "http://bad host/", kCreateFailed, "blank in host"},
        UrlCase{"PortOutOfRange", "http://127.0.0.1:99999/", kCreateFailed, "out of range"},
        UrlCase{"BrokenIPv6", "http://[::1/", kCreateFailed, "IPv6"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SenderHTTP, NeverLogsThePasswordOfTheUrl) {
  constexpr char kPassword[] = "s3cr%65t";  // decodes to "s3cret"
  dml_testing::RecordingServer server;
  server.SetStatus(500);
  const std::string credentials = std::string("user:") + kPassword + "@";
  const std::vector<std::string> urls = {
      "http://" + credentials + "127.0.0.1:" + std::to_string(server.Port()) + "/",
      "http://" + credentials + "127.0.0.1:" + std::to_string(RefusingPort()) + "/",
      "http://" + credentials + "bad host/",
      "ftp://" + credentials + "127.0.0.1:1/",
      "https://" + credentials + "127.0.0.1:1/",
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
  EXPECT_EQ(server.Requests()[0].Header("authorization"), "Basic dXNlcjpzM2NyZXQ=");  // user:s3cret
}

Message Numbered(int64_t n) { return Message{{"n", n}}; }

// Hands the sender messages 0..count-1; before message `at` goes out, the server is switched to
// mode for one request (the earlier requests are answered normally on one kept connection).
void RunWithMisbehaviour(dml_testing::RecordingServer& server, int count, int at,
                         dml_testing::RecordingServer::Mode mode) {
  SenderRun run(server.Url());
  for (int i = 0; i < count; ++i) {
    if (i == at) {
      // Message `at - 1` has reached the server; the switch applies to the next request.
      ASSERT_TRUE(server.WaitForRequests(static_cast<std::size_t>(at), 5s));
      server.SetMode(mode, 1);
    }
    run.Put(Numbered(i));
  }
  run.Close();
}

std::vector<std::string> Bodies(const dml_testing::RecordingServer& server) {
  std::vector<std::string> bodies;
  for (const auto& r : server.Requests()) bodies.push_back(r.body);
  return bodies;
}

// A server ends a kept-alive connection between messages, either visibly before the next
// request or just as it arrives: the next message still reaches it, once, without an error.
TEST(SenderHTTP, DeliversOnceWhenTheServerClosesTheKeptConnection) {
  using Mode = dml_testing::RecordingServer::Mode;
  for (const Mode mode : {Mode::kAnswerThenClose, Mode::kHangUp}) {
    SCOPED_TRACE(static_cast<int>(mode));
    dml_testing::RecordingServer server;
    server.SetStatus(204);
    logging::Capture capture;

    // kAnswerThenClose closes after the answer to message 1; kHangUp drops message 2 unanswered.
    RunWithMisbehaviour(server, 3, mode == Mode::kAnswerThenClose ? 1 : 2, mode);

    EXPECT_EQ(Bodies(server), (std::vector<std::string>{R"({"n":0})", R"({"n":1})", R"({"n":2})"}));
    EXPECT_EQ(server.AcceptedConnections(), 2u);
    EXPECT_EQ(server.HungUp(), mode == Mode::kHangUp ? 1u : 0u);
    EXPECT_TRUE(ErrorEntries(capture).empty());
    EXPECT_EQ(capture.Count(Level::Debug, fmt::format(kSent, 204)), 3u);
  }
}

TEST(SenderHTTP, NeverResendsOverAFreshConnection) {
  dml_testing::RecordingServer server;
  server.SetMode(dml_testing::RecordingServer::Mode::kHangUp, 100);
  logging::Capture capture;

  RunSender(server.Url(), {SmallMessage(), SmallMessage()});

  EXPECT_EQ(server.HungUp(), 2u);  // one attempt per message
  EXPECT_EQ(server.AcceptedConnections(), 2u);
  const auto failures = capture.Find(kSendFailed);
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[0].error,
            "PUT " + server.Url() + ": connection closed by the server before an answer");
}

TEST(SenderHTTP, ServerClosingMidAnswerFailsThatMessageOnly) {
  dml_testing::RecordingServer server;
  server.SetStatus(200);
  logging::Capture capture;

  RunWithMisbehaviour(server, 3, 1, dml_testing::RecordingServer::Mode::kCloseMidAnswer);

  EXPECT_EQ(server.Requests().size(), 3u);  // message 1 is not sent again
  const auto failures = capture.Find(kSendFailed);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(failures[0].error.find("in the middle of the answer"), std::string::npos)
      << failures[0].error;
  EXPECT_EQ(capture.Count(Level::Debug, fmt::format(kSent, 200)), 2u);
  EXPECT_EQ(server.AcceptedConnections(), 2u);
}

// Answer bodies are drained to keep the connection; one beyond the cap still counts as an
// answer, but its connection is given up rather than read to the end.
TEST(SenderHTTP, DrainsAnswerBodiesUpToTheCap) {
  struct Case {
    std::size_t bodySize;
    std::size_t connections;
  };
  for (const Case c : {Case{1024 * 1024, 1}, Case{HttpClient::kMaxDrainedBody + 1, 2}}) {
    SCOPED_TRACE(c.bodySize);
    dml_testing::RecordingServer server;
    server.SetStatus(200);
    server.SetAnswerBodySize(c.bodySize);
    logging::Capture capture;

    RunSender(server.Url(), {SmallMessage(), SmallMessage()});

    EXPECT_TRUE(ErrorEntries(capture).empty());
    EXPECT_EQ(capture.Count(Level::Debug, fmt::format(kSent, 200)), 2u);
    EXPECT_EQ(server.AcceptedConnections(), c.connections);
  }
}

}  // namespace
}  // namespace hal_generic
