#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../support/expect_ok.h"
#include "../support/unwatched_chain.h"
#include "app/routes.h"
#include "http/router.h"
#include "http/server.h"
#include "logging/capture.h"
#include "test_client.h"
#include "test_server.h"

namespace {

using http_test::Client;
using http_test::HeaderOf;

constexpr const char* kAbsent = "<absent>";

using http_test::Eventually;

struct RouteCase {
  const char* method;
  const char* target;
  unsigned status;
  const char* body;
  const char* allowMethods;  // Access-Control-Allow-Methods
  const char* allowOrigin;   // Access-Control-Allow-Origin
  const char* contentType;
  const char* location;
};

TEST(Router, AnswersEveryRouteAndItsOwnErrors) {
  const char* info = R"({"service_name":"zumi_status_trafficker"})";
  const char* notFound = "404 page not found\n";
  const char* text = "text/plain; charset=utf-8";
  const char* json = "application/json";
  const RouteCase cases[] = {
      {"GET", "/infoz", 200, info, "GET,OPTIONS", "*", json, kAbsent},
      {"GET", "/infoz?verbose=1", 200, info, "GET,OPTIONS", "*", json, kAbsent},
      {"OPTIONS", "/infoz", 200, "", "GET,OPTIONS", "*", kAbsent, kAbsent},
      {"GET", "/livez", 200, "", "GET,OPTIONS", "*", json, kAbsent},
      {"GET", "/readyz", 200, "", "GET,OPTIONS", "*", json, kAbsent},
      {"OPTIONS", "/livez", 200, "", "GET,OPTIONS", "*", kAbsent, kAbsent},
      {"OPTIONS", "/readyz", 200, "", "GET,OPTIONS", "*", kAbsent, kAbsent},
      // A path that matches with a method that does not: 405, empty, no CORS header.
      {"POST", "/livez", 405, "", kAbsent, kAbsent, kAbsent, kAbsent},
      {"HEAD", "/livez", 405, "", kAbsent, kAbsent, kAbsent, kAbsent},
      {"get", "/livez", 405, "", kAbsent, kAbsent, kAbsent, kAbsent},
      {"GET", "/devicestatus", 405, "", kAbsent, kAbsent, kAbsent, kAbsent},
      // No route has the path.
      {"GET", "/infoz/", 404, notFound, kAbsent, kAbsent, text, kAbsent},
      {"GET", "/INFOZ", 404, notFound, kAbsent, kAbsent, text, kAbsent},
      {"PUT", "/nothing/here", 404, notFound, kAbsent, kAbsent, text, kAbsent},
      // Paths not in canonical form are redirected; the query is kept.
      {"GET", "//infoz", 301, "", kAbsent, kAbsent, kAbsent, "/infoz"},
      {"GET", "/a/../infoz?x=1&y=2", 301, "", kAbsent, kAbsent, kAbsent, "/infoz?x=1&y=2"},
      {"PUT", "/./devicestatus", 301, "", kAbsent, kAbsent, kAbsent, "/devicestatus"},
  };
  http_test::ServiceServer server;
  Client client(server.port());  // one keep-alive connection for all requests
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const auto res = client.Send(c.method, c.target);
    EXPECT_EQ(res.result_int(), c.status);
    EXPECT_EQ(res.body(), c.body);
    EXPECT_EQ(HeaderOf(res, "Content-Length"), std::to_string(std::string_view(c.body).size()));
    EXPECT_EQ(HeaderOf(res, "Access-Control-Allow-Methods"), c.allowMethods);
    EXPECT_EQ(HeaderOf(res, "Access-Control-Allow-Origin"), c.allowOrigin);
    EXPECT_EQ(HeaderOf(res, "Content-Type"), c.contentType);
    EXPECT_EQ(HeaderOf(res, "Location"), c.location);
    EXPECT_EQ(HeaderOf(res, "Allow"), kAbsent);
    if (c.status == 404) {
      EXPECT_EQ(HeaderOf(res, "X-Content-Type-Options"), "nosniff");
    }
  }
}

// The CORS methods of a path join those of every route with it, whichever came first.
TEST(Router, AllowMethodsJoinEveryRouteOfThePath) {
  http::Router router;
  const http::Handler none = [](http::Request,
                                http::Exchange&) -> boost::asio::awaitable<http::Response> {
    co_return http::Response();
  };
  router.Handle("/x", {"GET"}, none);
  router.Handle("/y", {"GET"}, none);
  EXPECT_EQ(router.AllowMethods("/x"), "");
  router.Handle("/x", {"PUT", "OPTIONS"}, none);
  EXPECT_EQ(router.AllowMethods("/x"), "GET,PUT,OPTIONS");
  EXPECT_EQ(router.AllowMethods("/y"), "");
  EXPECT_EQ(router.AllowMethods("/z"), "");
}

TEST(Router, CleanPath) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "/"},
      {"/", "/"},
      {"infoz", "/infoz"},
      {"//infoz", "/infoz"},
      {"/infoz/", "/infoz/"},
      {"/a//b///", "/a/b/"},
      {"/./a/./b", "/a/b"},
      {"/a/b/../c", "/a/c"},
      {"/../../x", "/x"},
      {"/a/..", "/"},
      {"/a/../", "/"},
      {"/...", "/..."},
      {"/ab/cd/../../ef", "/ef"},
      {"/ab/./../c/..", "/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(http::CleanPath(in), want) << in;
}

// The bytes of whole answers, as a client reads them (the Date's value left out).
TEST(Server, WritesAnswersByteForByte) {
  const std::pair<std::string, std::string> cases[] = {
      {"GET /livez HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: *\r\nContent-Type: application/json\r\n"
       "Access-Control-Allow-Methods: GET,OPTIONS\r\nConnection: close\r\nContent-Length: 0\r\n"
       "Date: -\r\n\r\n"},
      {"GET /infoz HTTP/1.0\r\n\r\n",
       "HTTP/1.0 200 OK\r\nAccess-Control-Allow-Origin: *\r\nContent-Type: application/json\r\n"
       "Access-Control-Allow-Methods: GET,OPTIONS\r\nContent-Length: 41\r\nDate: -\r\n\r\n"
       "{\"service_name\":\"zumi_status_trafficker\"}"},
      {"HEAD /nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "X-Content-Type-Options: nosniff\r\nConnection: close\r\nContent-Length: 19\r\n"
       "Date: -\r\n\r\n"},
  };
  http_test::ServiceServer server;
  for (const auto& [request, expected] : cases) {
    SCOPED_TRACE(request);
    Client client(server.port());
    client.WriteRaw(request);
    std::string answer;
    boost::system::error_code ec;
    boost::asio::read(client.socket(), boost::asio::dynamic_buffer(answer), ec);  // to its close
    const std::size_t date = answer.find("Date: ");
    ASSERT_NE(date, std::string::npos) << answer;
    answer.replace(date + 6, answer.find('\r', date) - date - 6, "-");
    EXPECT_EQ(answer, expected);
  }
}

TEST(Server, HeadAnswerHasHeaderOnly) {
  // HEAD on a path outside the table: the 404 keeps its length but sends no body, so the next
  // request on the same connection is still read correctly.
  http_test::ServiceServer server;
  Client client(server.port());
  client.Write("HEAD", "/nothing");
  const auto head = client.Read(/*head=*/true);
  EXPECT_EQ(head.result_int(), 404u);
  EXPECT_EQ(HeaderOf(head, "Content-Length"), "19");
  EXPECT_EQ(client.Send("GET", "/livez").result_int(), 200u);
}

struct RawCase {
  const char* what;
  std::string request;
  unsigned status;
  const char* body;
};

// Requests the server refuses before any handler sees them: the refusal, then the connection
// closes.
TEST(Server, RefusesRequestsItCannotRead) {
  std::string chunked =
      "POST /devicestatus HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string chunk(1024 * 1024, ' ');
  for (int i = 0; i < 9; ++i) chunked += "100000\r\n" + chunk + "\r\n";
  const RawCase cases[] = {
      // Only the header is sent: the answer comes without the body being read (limit 8 MiB).
      {"announced body over the limit",
       "PUT /devicestatus HTTP/1.1\r\nHost: x\r\nContent-Length: 8388609\r\n\r\n", 413,
       "request body too large\n"},
      {"chunked body over the limit", chunked, 413, "request body too large\n"},
      {"header over 8 KiB",
       "GET /livez HTTP/1.1\r\nHost: x\r\nX-Filler: " + std::string(9000, 'a') + "\r\n\r\n", 431,
       "request header too large\n"},
      {"header line without a colon", "GET /livez HTTP/1.1\r\nHost x\r\n\r\n", 400,
       "bad request\n"},
      {"chunk size that is not hex",
       "PUT /devicestatus HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400,
       "bad request\n"},
  };
  http_test::ServiceServer server;
  for (const RawCase& c : cases) {
    SCOPED_TRACE(c.what);
    Client client(server.port());
    // The server may answer (and go on only draining) before every byte is sent.
    boost::system::error_code ec;
    boost::asio::write(client.socket(), boost::asio::buffer(c.request), ec);
    const auto res = client.Read();
    EXPECT_EQ(res.result_int(), c.status);
    EXPECT_EQ(res.body(), c.body);
    EXPECT_FALSE(res.keep_alive());
    EXPECT_EQ(server.Waiting(), 0u);
  }
}

struct FramingCase {
  const char* what;
  std::string request;
  std::vector<unsigned> answers;  // the statuses, in order
  bool stillOpen;                 // a further request is answered on the same connection
};

// Requests whose framing or Host a proxy and this server could read differently: refused whole,
// so that no second request hides in a body. Every answer carries Date.
TEST(Server, ReadsRequestsAsRfc9112Says) {
  const std::string livez = "GET /livez HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string put = "PUT /devicestatus HTTP/1.1\r\nHost: x\r\n";
  const FramingCase cases[] = {
      {"coding other than chunked", put + "Transfer-Encoding: gzip\r\n\r\n" + livez, {400}, false},
      {"chunked not last",
       put + "Transfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n" + livez,
       {400},
       false},
      {"chunked after another coding",
       put + "Transfer-Encoding: gzip, chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
       {400},
       false},
      {"chunked twice",
       put + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
       {400},
       false},
      {"Transfer-Encoding, then Content-Length",
       put + "Transfer-Encoding: gzip\r\nContent-Length: 2\r\n\r\n{}",
       {400},
       false},
      {"Content-Length, then Transfer-Encoding",
       put + "Content-Length: 2\r\nTransfer-Encoding: gzip\r\n\r\n{}",
       {400},
       false},
      {"chunked after a non-breaking space, with Content-Length",
       put + "Transfer-Encoding: \xa0"
             "chunked\r\nContent-Length: 2\r\n\r\n{}",
       {400},
       false},
      {"chunked with Content-Length",
       put + "Transfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\n{}",
       {400},
       false},
      {"HTTP/1.1 without Host", "GET /livez HTTP/1.1\r\n\r\n", {400}, false},
      {"two Host fields", "GET /livez HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", {400}, false},
      {"Host with a blank", "GET /livez HTTP/1.1\r\nHost: a b\r\n\r\n", {400}, false},
      {"Host with a user part", "GET /livez HTTP/1.1\r\nHost: u@a\r\n\r\n", {400}, false},
      {"HTTP/1.0 without Host", "GET /livez HTTP/1.0\r\n\r\n", {200}, false},
      {"empty Host", "GET /livez HTTP/1.1\r\nHost:\r\n\r\n", {200}, true},
      {"Host with a port and an IPv6 literal",
       "GET /livez HTTP/1.1\r\nHost: [::1]:5015\r\n\r\n",
       {200},
       true},
      {"absolute-form target", "GET http://unit/livez HTTP/1.1\r\nHost: unit\r\n\r\n", {200}, true},
      {"absolute-form target with a query, https and upper case",
       "GET HTTPS://unit:1/infoz?x=1 HTTP/1.1\r\nHost: unit\r\n\r\n",
       {200},
       true},
      {"absolute-form target without a path",
       "GET http://unit HTTP/1.1\r\nHost: unit\r\n\r\n",
       {404},
       true},
      {"a single chunked coding",
       put + "Transfer-Encoding: Chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
       {200},
       true},
      {"two requests in a row", livez + livez, {200, 200}, true},
  };
  http_test::ServiceServer server;
  std::thread loader([&] {
    while (server.Take()) {
    }
  });
  for (const FramingCase& c : cases) {
    SCOPED_TRACE(c.what);
    Client client(server.port());
    boost::system::error_code ec;
    boost::asio::write(client.socket(), boost::asio::buffer(c.request), ec);
    std::vector<unsigned> answers;
    for (std::size_t i = 0; i < c.answers.size(); ++i) {
      const auto res = client.Read();
      answers.push_back(res.result_int());
      EXPECT_THAT(HeaderOf(res, "Date"),
                  testing::MatchesRegex("[A-Z][a-z][a-z], [0-9][0-9] [A-Z][a-z][a-z] [0-9]+ "
                                        "[0-9][0-9]:[0-9][0-9]:[0-9][0-9] GMT"));
    }
    EXPECT_EQ(answers, c.answers);
    if (c.stillOpen) {
      EXPECT_EQ(client.Send("GET", "/livez").result_int(), 200u);
    } else {
      EXPECT_THROW(client.Read(), boost::system::system_error) << "the connection stayed open";
    }
  }
  server.loop.Close(server.channel);
  loader.join();
}

// A handler that answers at once with what `answer` makes of the request.
http::Handler AtOnce(std::function<http::Response(const http::Request&)> answer) {
  return [answer = std::move(answer)](http::Request r,
                                      http::Exchange&) -> boost::asio::awaitable<http::Response> {
    co_return answer(r);
  };
}

// A handler whose requests to /wait wait until ReleaseAll; it answers every other one at once.
struct Waiters {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<boost::asio::steady_timer*> gates;  // one a waiting request

  http::Handler Handler() {
    return [this](http::Request r, http::Exchange&) -> boost::asio::awaitable<http::Response> {
      if (r.target() == "/wait") {
        boost::asio::steady_timer gate(co_await boost::asio::this_coro::executor,
                                       boost::asio::steady_timer::time_point::max());
        {
          std::lock_guard lock(mutex);
          gates.push_back(&gate);
          changed.notify_all();
        }
        co_await gate.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      }
      co_return http::Response();
    };
  }
  std::size_t Count() {
    std::lock_guard lock(mutex);
    return gates.size();
  }
  // Waits until n requests are held (false after 10 seconds), then checks that no more are.
  bool AwaitCount(std::size_t n) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(10), [&] { return gates.size() >= n; });
    return gates.size() == n;
  }
  // Lets every waiting request of the server's answer go.
  void ReleaseAll(http::Server& server) {
    boost::asio::post(server.context(), [this] {
      std::lock_guard lock(mutex);
      for (boost::asio::steady_timer* gate : gates) gate->cancel();
      gates.clear();
    });
  }
};

// Bodies held by waiting requests stay within the budget; requests without a body always pass,
// and a finished request gives its share back.
TEST(Server, RefusesBodiesBeyondTheBudgetWhileOthersWait) {
  Waiters waiters;
  http::Server server(waiters.Handler(), http::ServerLimits{.bodyBudgetBytes = 1000});
  ASSERT_OK(server.Listen(0));
  server.Start();
  const std::string body(600, 'x');

  Client first(server.Port());
  first.Write("PUT", "/wait", body);
  ASSERT_TRUE(waiters.AwaitCount(1));  // the first body is held while its answer waits
  Client second(server.Port());
  const auto refused = second.Send("PUT", "/wait", body);
  EXPECT_EQ(refused.result_int(), 503u);
  EXPECT_EQ(refused.body(), "server busy\n");
  EXPECT_FALSE(refused.keep_alive());
  EXPECT_EQ(Client(server.Port()).Send("GET", "/probe").result_int(), 200u);
  EXPECT_EQ(Client(server.Port()).Send("PUT", "/now", std::string(400, 'x')).result_int(), 200u);

  ASSERT_EQ(waiters.Count(), 1u);
  waiters.ReleaseAll(server);
  EXPECT_EQ(first.Read().result_int(), 200u);
  EXPECT_EQ(first.Send("PUT", "/now", body).result_int(), 200u);
  EXPECT_EQ(Client(server.Port()).Send("PUT", "/now", body).result_int(), 200u);
  server.Stop();
}

// A refusal is written before the connection closes gracefully: a client that goes on sending
// its whole body reads the status line, not a reset.
TEST(Server, ClientStillSendingItsBodyReadsTheRefusal) {
  http_test::ServiceServer server;
  const std::string body(9 * 1024 * 1024, ' ');
  for (int i = 0; i < 3; ++i) {
    Client client(server.port());
    std::thread sender([&] {
      boost::system::error_code ec;
      const std::string head = "PUT /devicestatus HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n";
      boost::asio::write(client.socket(), boost::asio::buffer(head), ec);
      boost::asio::write(client.socket(), boost::asio::buffer(body), ec);
    });
    sender.join();  // the whole body went out: the server drained it
    const auto res = client.Read();
    EXPECT_EQ(res.result_int(), 413u);
    EXPECT_EQ(res.body(), "request body too large\n");
    EXPECT_FALSE(res.keep_alive());
  }
}

// A body is charged as its bytes arrive, not as announced: chunked and trickled bodies wait
// at small cost, and the one whose bytes outgrow the budget reads 503.
TEST(Server, BudgetChargesTheBytesThatArrived) {
  Waiters waiters;
  http::Server server(waiters.Handler(), http::ServerLimits{.bodyBudgetBytes = 4000});
  ASSERT_OK(server.Listen(0));
  server.Start();

  std::vector<std::unique_ptr<Client>> chunked;
  for (int i = 0; i < 10; ++i) {
    chunked.push_back(std::make_unique<Client>(server.Port()));
    chunked.back()->WriteRaw(
        "PUT /wait HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
        "a\r\n0123456789\r\n0\r\n\r\n");
  }
  ASSERT_TRUE(waiters.AwaitCount(10));  // 10 x 10 bytes: all wait, none refused

  Client trickle(server.Port());
  trickle.WriteRaw("PUT /now HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n" +
                   std::string(100, 'x'));
  EXPECT_EQ(Client(server.Port()).Send("PUT", "/now", std::string(2000, 'x')).result_int(), 200u);
  boost::system::error_code ec;
  boost::asio::write(trickle.socket(), boost::asio::buffer(std::string(5000, 'x')), ec);
  const auto refused = trickle.Read();
  EXPECT_EQ(refused.result_int(), 503u);
  EXPECT_EQ(refused.body(), "server busy\n");

  waiters.ReleaseAll(server);
  for (auto& client : chunked) EXPECT_EQ(client->Read().result_int(), 200u);
  server.Stop();
}

// At the connection cap the connection that has waited longest for a request is closed for a
// new one; connections whose requests wait for their answer are never closed, and new ones
// then wait until a place is free.
TEST(Server, ConnectionCapClosesTheLongestIdleFirst) {
  Waiters waiters;
  http::Server server(waiters.Handler(), http::ServerLimits{.maxConnections = 3});
  ASSERT_OK(server.Listen(0));
  server.Start();

  Client oldest(server.Port());
  Client idle(server.Port());
  EXPECT_EQ(idle.Send("GET", "/probe").result_int(), 200u);  // idle again after its answer
  Client waiting(server.Port());
  waiting.Write("PUT", "/wait", "x");
  ASSERT_TRUE(waiters.AwaitCount(1));

  Client newcomer(server.Port());
  EXPECT_EQ(newcomer.Send("GET", "/probe").result_int(), 200u);
  boost::system::error_code ec;
  char byte;
  oldest.socket().read_some(boost::asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, boost::asio::error::eof);  // closed to make room
  EXPECT_EQ(idle.Send("GET", "/probe").result_int(), 200u);

  // Every place busy with a waiting request: the next connection waits in the listen queue.
  idle.Write("PUT", "/wait", "y");
  newcomer.Write("PUT", "/wait", "z");
  ASSERT_TRUE(waiters.AwaitCount(3));
  Client queued(server.Port());
  queued.Write("GET", "/probe");
  ASSERT_TRUE(Eventually([&] { return server.ConnectionParked(); }));  // accepted, not served
  EXPECT_EQ(queued.socket().available(), 0u);
  waiters.ReleaseAll(server);
  EXPECT_EQ(waiting.Read().result_int(), 200u);
  EXPECT_EQ(queued.Read().result_int(), 200u);
  server.Stop();
}

TEST(Server, ExceptionFromAHandlerAnswersItsRequest) {
  http::Server server(AtOnce([](const http::Request& r) {
    if (r.target() == "/oom") throw std::bad_alloc();
    if (r.target() == "/fault") throw std::runtime_error("broken handler");
    http::Response response;
    response.body() = "fine";
    return response;
  }));
  ASSERT_OK(server.Listen(0));
  server.Start();
  logging::Capture capture;
  const std::pair<const char*, unsigned> cases[] = {{"/oom", 503}, {"/fault", 500}, {"/ok", 200}};
  for (const auto& [target, status] : cases) {
    EXPECT_EQ(Client(server.Port()).Send("GET", target).result_int(), status) << target;
  }
  EXPECT_EQ(capture.Find("http server failed to serve a request").size(), 1u);
  server.Stop();
}

// Bodies reach the handler whole and requests are answered in order, however the bytes arrive:
// a body larger than one read, several requests in one write, a chunked body, a body that
// arrives in two writes.
TEST(Server, ReadsEveryBodyWholeHoweverItArrives) {
  http::Server server(AtOnce([](const http::Request& r) {
    http::Response response;
    response.body() = std::string(r.target()) + " " + std::to_string(r.body().size()) + " " +
                      std::to_string(std::hash<std::string_view>()(r.body().view()));
    return response;
  }));
  ASSERT_OK(server.Listen(0));
  server.Start();
  auto body = [](std::size_t size, char seed) {
    std::string text(size, ' ');
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>(seed + i % 61);
    return text;
  };
  auto expected = [](const std::string& target, const std::string& text) {
    return target + " " + std::to_string(text.size()) + " " +
           std::to_string(std::hash<std::string>()(text));
  };
  auto put = [](const std::string& target, const std::string& text) {
    return "PUT " + target +
           " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(text.size()) + "\r\n\r\n" +
           text;
  };
  const std::string large = body(200 * 1024, 'A'), small = body(3000, 'a'), tiny = body(10, '0');

  Client client(server.Port());
  // One body over several reads, then three requests in one write.
  client.WriteRaw(put("/large", large));
  EXPECT_EQ(client.Read().body(), expected("/large", large));
  client.WriteRaw(put("/1", small) + put("/2", large) + put("/3", tiny));
  EXPECT_EQ(client.Read().body(), expected("/1", small));
  EXPECT_EQ(client.Read().body(), expected("/2", large));
  EXPECT_EQ(client.Read().body(), expected("/3", tiny));
  // A chunked body whose chunks straddle reads, with the next request behind it.
  const std::string piece = body(40 * 1024, 'k');
  std::string chunked = "PUT /chunked HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 3; ++i) chunked += "a000\r\n" + piece + "\r\n";
  chunked += "0\r\n\r\n";
  client.WriteRaw(chunked + put("/after", small));
  EXPECT_EQ(client.Read().body(), expected("/chunked", piece + piece + piece));
  EXPECT_EQ(client.Read().body(), expected("/after", small));
  // A header that arrives in pieces, its blank line split over three of them.
  const std::string split = put("/split", tiny);
  const std::size_t blank = split.find("\r\n\r\n");
  for (const auto& [from, to] : {std::pair{std::size_t{0}, std::size_t{10}},
                                 {10, blank + 1},
                                 {blank + 1, blank + 3},
                                 {blank + 3, split.size()}}) {
    client.WriteRaw(split.substr(from, to - from));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a read of its own
  }
  EXPECT_EQ(client.Read().body(), expected("/split", tiny));
  // A body whose second half comes in a write of its own.
  const std::string whole = put("/halves", large);
  client.WriteRaw(whole.substr(0, whole.size() / 2));
  client.WriteRaw(whole.substr(whole.size() / 2));
  EXPECT_EQ(client.Read().body(), expected("/halves", large));
  // A body of exactly the limit, 8 MiB, is read like any other.
  const std::string atLimit = body(8 * 1024 * 1024, 'L');
  client.WriteRaw(put("/limit", atLimit));
  EXPECT_EQ(client.Read().body(), expected("/limit", atLimit));
  server.Stop();
}

TEST(Server, AnswersExpectContinueBeforeTheBody) {
  http_test::ServiceServer server;
  Client client(server.port());
  client.WriteRaw(
      "POST /devicestatus HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
      "Content-Length: 1\r\n\r\n");
  const auto interim = client.Read();
  EXPECT_EQ(interim.result_int(), 100u);
  client.WriteRaw("x");
  EXPECT_EQ(client.Read().result_int(), 500u);  // "x" is not JSON
}

TEST(Listener, FailsToListenOnBadOrBusyPort) {
  http::Server busy(AtOnce([](const http::Request&) { return http::Response(); }));
  ASSERT_OK(busy.Listen(0));
  const int64_t busyPort = busy.Port();

  for (const int64_t port : {int64_t{-1}, int64_t{0}, int64_t{65536}, busyPort + 65536, busyPort}) {
    SCOPED_TRACE(port);
    logging::Capture capture;
    support::LoopThread loop;
    support::Channel<device_status::DeviceStatusMessage> channel(loop.context(), 0);
    app::setupHTTPListener(loop.context(), channel, port,
                           support::UnwatchedChain());  // returns at once: listening fails
    EXPECT_TRUE(capture.Contains(logging::Level::Info,
                                 "HTTP interface starting on port " + std::to_string(port)));
    const auto errors = capture.Find("http server exited with error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].level, logging::Level::Error);
    EXPECT_FALSE(errors[0].error.empty());
  }
}

TEST(Server, ListenRejectsPortsOutsideTheRange) {
  http::Server server(AtOnce([](const http::Request&) { return http::Response(); }));
  EXPECT_FALSE(server.Listen(65536).ok());
  EXPECT_FALSE(server.Listen(-5).ok());
}

TEST(Server, KeepsAcceptingAfterRunningOutOfFileDescriptors) {
#if defined(__SANITIZE_ADDRESS__)
  // The undefined-behaviour checker tests whether memory is readable by writing it into a pipe;
  // with no descriptor left that fails and it reports every not-yet-seen dynamic type as an
  // "invalid vptr". Built without that one check, this test passes under the address sanitizer.
  GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
#endif
  logging::Capture capture;
  http_test::ServiceServer server;
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);

  // Use up every descriptor but one, which the client's socket then takes: the server's accept
  // of that connection fails (EMFILE).
  EXPECT_EQ(Client(server.port()).Send("GET", "/livez").result_int(), 200u);  // warm up
  std::vector<int> hogs;
  rlimit low = saved;
  const int lowestFree = dup(0);
  close(lowestFree);
  low.rlim_cur = static_cast<rlim_t>(lowestFree) + 32;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  for (int fd; (fd = dup(0)) >= 0;) hogs.push_back(fd);
  ASSERT_FALSE(hogs.empty());
  close(hogs.back());
  hogs.pop_back();
  auto client = std::make_unique<Client>(server.port());
  // Wait until the server has met the failure at least once.
  const bool failed = Eventually(
      [&] { return !capture.Find("http server failed to accept a connection, retrying").empty(); });
  for (int fd : hogs) close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_TRUE(failed);

  EXPECT_EQ(client->Send("GET", "/livez").result_int(), 200u);
  EXPECT_EQ(Client(server.port()).Send("GET", "/readyz").result_int(), 200u);
}

}  // namespace
