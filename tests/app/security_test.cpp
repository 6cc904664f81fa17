// The listeners' security through real TLS on 127.0.0.1: the service's routers behind their
// access guard, served with the TLS and grants that LoadSecurity reads from a test PKI made by
// scripts/make-test-pki.sh.
#include "app/security.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../http/test_server.h"
#include "../support/expect_ok.h"
#include "app/routes.h"
#include "app/status.h"
#include "config/config.h"
#include "http/server.h"
#include "logging/capture.h"
#include "support/channel.h"
#include "support/loop_thread.h"
#include "test_pki.h"
#include "test_views.h"

namespace app {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace beast_http = boost::beast::http;
using tcp = asio::ip::tcp;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The first token of a token file.
std::string TokenOf(const std::string& file) {
  std::istringstream lines(ReadFile(TestPki() + "/" + file));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line[0] != '#') return line;
  }
  return {};
}

// What a client saw: no answer (the handshake or the first read failed), or the answer.
struct Outcome {
  bool ended = false;  // false: neither an answer nor a refusal within the time limit
  bool answered = false;
  unsigned status = 0;
  std::string wwwAuthenticate;
};

struct ClientOptions {
  std::string certificate;  // a name of the PKI ("publisher"): its .crt and .key; empty: none
  std::string token;        // sent as "Authorization: Bearer <token>"
  int maxVersion = 0;       // TLS1_2_VERSION to keep the client at TLS 1.2
  bool tls = true;
  std::string authorization;  // sent as it is, in place of a token
};

ClientOptions Cert(std::string name, std::string token = {}) {
  ClientOptions options;
  options.certificate = std::move(name);
  options.token = std::move(token);
  return options;
}
ClientOptions Token(std::string token) { return Cert("", std::move(token)); }
ClientOptions Tls12(std::string name, std::string token = {}) {
  ClientOptions options = Cert(std::move(name), std::move(token));
  options.maxVersion = TLS1_2_VERSION;
  return options;
}
ClientOptions Plain(std::string token = {}) {
  ClientOptions options = Token(std::move(token));
  options.tls = false;
  return options;
}
ClientOptions Authorization(std::string value) {
  ClientOptions options;
  options.authorization = std::move(value);
  return options;
}

// One request on a new connection, within 30 seconds.
Outcome Request(uint16_t port, const ClientOptions& options, beast_http::verb method,
                std::string target, std::string body = {}) {
  asio::io_context ioc;
  ssl::context context(ssl::context::tls_client);
  context.load_verify_file(TestPki() + "/ca.crt");
  context.set_verify_mode(ssl::verify_peer);
  if (!options.certificate.empty()) {
    context.use_certificate_chain_file(TestPki() + "/" + options.certificate + ".crt");
    context.use_private_key_file(TestPki() + "/" + options.certificate + ".key", ssl::context::pem);
  }
  if (options.maxVersion != 0) {
    SSL_CTX_set_max_proto_version(context.native_handle(), options.maxVersion);
  }
  ssl::stream<tcp::socket> stream(ioc, context);
  stream.set_verify_callback(ssl::host_name_verification("localhost"));

  beast_http::request<beast_http::string_body> request(method, target, 11);
  request.set(beast_http::field::host, "localhost");
  if (!options.token.empty())
    request.set(beast_http::field::authorization, "Bearer " + options.token);
  if (!options.authorization.empty()) {
    request.set(beast_http::field::authorization, options.authorization);
  }
  request.body() = std::move(body);
  request.prepare_payload();

  Outcome outcome;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
        auto [connected] = co_await stream.next_layer().async_connect(
            {asio::ip::make_address("127.0.0.1"), port}, kTuple);
        if (connected) co_return;
        boost::beast::flat_buffer buffer;
        beast_http::response<beast_http::string_body> response;
        if (options.tls) {
          auto [handshake] = co_await stream.async_handshake(ssl::stream_base::client, kTuple);
          if (handshake) co_return;
          auto [written, n] = co_await beast_http::async_write(stream, request, kTuple);
          if (written) co_return;
          auto [read, m] = co_await beast_http::async_read(stream, buffer, response, kTuple);
          if (read) co_return;
        } else {
          auto [written, n] =
              co_await beast_http::async_write(stream.next_layer(), request, kTuple);
          if (written) co_return;
          auto [read, m] =
              co_await beast_http::async_read(stream.next_layer(), buffer, response, kTuple);
          if (read) co_return;
        }
        outcome.answered = true;
        outcome.status = response.result_int();
        outcome.wwwAuthenticate = std::string(response[beast_http::field::www_authenticate]);
      },
      asio::detached);
  // Ends when the coroutine has, whatever its path: the client's steps are all done by then.
  ioc.run_for(std::chrono::seconds(30));
  outcome.ended = ioc.stopped();
  return outcome;
}

// The text with every "$PKI" replaced by the test PKI's directory.
std::string WithPki(std::string text) {
  for (std::size_t at = text.find("$PKI"); at != std::string::npos; at = text.find("$PKI", at)) {
    text.replace(at, 4, TestPki());
  }
  return text;
}

// The service's listeners as the given device_status_server section sets them up (its files
// named under "$PKI/"), on ephemeral ports of 127.0.0.1; the messages the intake hands on are
// counted.
class SecuredService {
 public:
  explicit SecuredService(const std::string& section) {
    support::Result<config::ServiceConfig> parsed =
        config::parseConfig("device_status_server:" + WithPki(section));
    EXPECT_OK(parsed);
    if (!parsed.ok()) return;
    support::Result<ServiceSecurity> loaded = LoadSecurity(parsed.value().DeviceStatusServer);
    EXPECT_OK(loaded);
    if (!loaded.ok()) return;
    security = std::move(loaded).value();

    main = Serve(security.main, security.views ? Routes::kIntake : Routes::kAll);
    if (security.views) views = Serve(*security.views, Routes::kViews);
    taker = std::thread([this] {
      while (loopThread.Receive(channel)) ++taken;
    });
  }
  ~SecuredService() {
    if (taker.joinable()) {
      loopThread.Close(channel);
      taker.join();
    }
    loopThread.Stop();  // the servers go once their io_context no longer runs
  }

  uint16_t MainPort() const { return main ? main->server->Port() : 0; }
  uint16_t ViewsPort() const { return views ? views->server->Port() : 0; }
  int Taken() const { return taken.load(); }

 private:
  struct Listener {
    std::unique_ptr<CurrentListener> security;
    std::unique_ptr<http::Router> router;
    std::unique_ptr<http::Server> server;
  };

  std::optional<Listener> Serve(const ListenerSecurity& listener, Routes routes) {
    Listener served;
    served.security =
        std::make_unique<CurrentListener>(std::make_shared<const ListenerSecurity>(listener));
    served.router = NewServiceRouter(channel, operatorViews.chain, &operatorViews.model, routes);
    served.server = std::make_unique<http::Server>(loopThread.context(),
                                                   Guarded(*served.router, *served.security));
    served.server->SetName(listener.name);
    if (listener.tls) {
      served.server->UseTls({listener.tls->context, listener.tls->clientCertificates,
                             listener.tls->handshakeTimeout, listener.tls->startSession});
    }
    EXPECT_OK(served.server->Listen(0, "127.0.0.1"));
    return served;
  }

  support::LoopThread loopThread;  // the listeners' io_context and thread
  support::Channel<device_status::DeviceStatusMessage> channel{loopThread.context(), 0};
  TestViews operatorViews;
  ServiceSecurity security;
  std::optional<Listener> main, views;
  std::thread taker;
  std::atomic<int> taken{0};
};

struct Case {
  const char* what;
  ClientOptions client;
  beast_http::verb method;
  const char* target;
  std::optional<unsigned> status;  // nullopt: no answer at all
};

void RunCases(uint16_t port, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Below the audit's limit of lines a second, so that every refusal is logged.
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    const Outcome outcome =
        Request(port, c.client, c.method, c.target, c.method == beast_http::verb::put ? "{}" : "");
    EXPECT_TRUE(outcome.ended) << "neither answered nor refused within 30 s";
    if (!c.status) {
      EXPECT_FALSE(outcome.answered) << "answered " << outcome.status;
      continue;
    }
    ASSERT_TRUE(outcome.answered);
    EXPECT_EQ(outcome.status, *c.status);
    EXPECT_EQ(outcome.wwwAuthenticate, outcome.status == 401 ? "Bearer" : "");
  }
}

using beast_http::verb;

// Client certificates required, names and tokens granting the roles, the CRL checked.
TEST(ListenerSecurity, ClientCertificatesAndTokensDecideEveryRequest) {
  ASSERT_FALSE(TestPki().empty());
  logging::Capture logs;
  SecuredService service(R"(
  tls:
    certificate_file: $PKI/server.crt
    key_file: $PKI/server.key
    client_ca_file: $PKI/ca.crt
    crl_file: $PKI/clients.crl
  access:
    publish:
      client_names: [publisher.test.local, spiffe://unit/publisher]
      token_files: [$PKI/publish.tokens]
    read:
      client_names: ["*.test.local"]
      token_files: [$PKI/read.tokens]
)");
  const std::string publish = TokenOf("publish.tokens");
  const std::string read = TokenOf("read.tokens");
  const std::vector<Case> cases = {
      {"publisher", Cert("publisher"), verb::put, "/devicestatus", 200},
      {"publisher by its URI name", Cert("uri"), verb::put, "/devicestatus", 200},
      {"reader with the publish token", Cert("reader", publish), verb::put, "/devicestatus", 200},
      {"reader", Cert("reader"), verb::put, "/devicestatus", 403},
      {"common name only, not granted", Cert("cn-only"), verb::put, "/devicestatus", 403},
      {"publisher with the read token: the certificate grants", Cert("publisher", read), verb::put,
       "/devicestatus", 200},
      {"publisher with an unknown token", Cert("publisher", std::string(48, 'a')), verb::put,
       "/devicestatus", 401},
      {"no certificate (TLS 1.3: refused at the first read)", Cert(""), verb::put, "/devicestatus",
       std::nullopt},
      {"no certificate over TLS 1.2", Tls12(""), verb::put, "/devicestatus", std::nullopt},
      {"no certificate, with the publish token", Token(publish), verb::put, "/devicestatus",
       std::nullopt},
      {"expired", Cert("expired"), verb::put, "/devicestatus", std::nullopt},
      {"revoked", Cert("revoked"), verb::put, "/devicestatus", std::nullopt},
      {"foreign CA", Cert("foreign"), verb::put, "/devicestatus", std::nullopt},
      {"plain HTTP", Plain(), verb::put, "/devicestatus", std::nullopt},
      {"reader reads", Cert("reader"), verb::get, "/status", 200},
      {"publisher reads (wildcard)", Cert("publisher"), verb::get, "/metrics", 200},
      {"URI name does not match the wildcard", Cert("uri"), verb::get, "/", 403},
      {"probes need no role", Cert("uri"), verb::get, "/livez", 200},
      {"unknown path", Cert("reader"), verb::get, "/nothing", 404},
  };
  RunCases(service.MainPort(), cases);
  // Only the four granted publishes reached the loader's queue.
  EXPECT_TRUE(http_test::Eventually([&] { return service.Taken() == 4; }));
  EXPECT_EQ(service.Taken(), 4);

  // Every refusal is one audited warning: with the peer, the listener, the reason and, where
  // known, the certificate's subject; tokens never appear.
  std::string text;
  for (const logging::CapturedEntry& entry : logs.Entries()) text += entry.message + "\n";
  EXPECT_THAT(text, testing::HasSubstr("security audit: 403 /devicestatus on listener main from "
                                       "127.0.0.1:"));
  EXPECT_THAT(text, testing::HasSubstr("certificate verify failed: certificate revoked, "
                                       "certificate subject \"CN=publisher.test.local\""));
  EXPECT_THAT(text, testing::HasSubstr("certificate has expired"));
  EXPECT_THAT(text, testing::HasSubstr("unable to get local issuer certificate"));
  EXPECT_THAT(text, testing::HasSubstr("no client certificate"));
  EXPECT_THAT(text, testing::HasSubstr("plain HTTP on a TLS listener"));
  EXPECT_THAT(text, testing::Not(testing::HasSubstr(publish)));
  EXPECT_THAT(text, testing::Not(testing::HasSubstr(read)));
}

// TLS without client certificates, tokens alone; the views on a plain loopback listener of their
// own; the main listener then serves the intake and the probes only.
TEST(ListenerSecurity, TokensAndTheViewsApart) {
  ASSERT_FALSE(TestPki().empty());
  logging::Capture logs;
  SecuredService service(R"(
  tls:
    certificate_file: $PKI/server-rsa.crt
    key_file: $PKI/server-rsa.key
    min_version: 1.3
  access:
    publish: {token_files: [$PKI/publish.tokens]}
  views:
    port: 5017
    access:
      read: {token_files: [$PKI/read.tokens]}
)");
  const std::string publish = TokenOf("publish.tokens");
  const std::string read = TokenOf("read.tokens");
  RunCases(service.MainPort(),
           {
               {"publish token", Token(publish), verb::put, "/devicestatus", 200},
               {"no token", Token(""), verb::put, "/devicestatus", 401},
               {"a token of the views listener", Token(read), verb::put, "/devicestatus", 401},
               {"another scheme", Authorization("Basic cHVibGlzaGVyOnNlY3JldA=="), verb::put,
                "/devicestatus", 401},
               {"the views are not here", Token(read), verb::get, "/status", 404},
               {"probes", Token(""), verb::get, "/readyz", 200},
               {"TLS 1.2 to a TLS 1.3 listener", Tls12("", publish), verb::put, "/devicestatus",
                std::nullopt},
           });
  RunCases(service.ViewsPort(),
           {
               {"views: read token", Plain(read), verb::get, "/status", 200},
               {"views: no token", Plain(), verb::get, "/metrics", 401},
               {"views: a token of the main listener", Plain(publish), verb::get, "/", 401},
               {"views: no intake", Plain(publish), verb::put, "/devicestatus", 404},
               {"views: probes", Plain(), verb::get, "/livez", 200},
           });
  EXPECT_TRUE(http_test::Eventually([&] { return service.Taken() == 1; }));
  EXPECT_EQ(service.Taken(), 1);
}

// What LoadSecurity refuses, each with the file and the reason.
TEST(ListenerSecurity, RefusesFilesThatCannotBeTrusted) {
  ASSERT_FALSE(TestPki().empty());
  const std::string& p = TestPki();
  const std::string open = testing::TempDir() + "dml-open.key";
  {
    std::ofstream(open) << ReadFile(p + "/server.key");
    ASSERT_EQ(chmod(open.c_str(), 0644), 0);
  }
  const std::string tls = "  tls:\n    certificate_file: " + p + "/server.crt\n";
  struct Refusal {
    std::string section;
    std::string error;
  };
  const Refusal refusals[] = {
      {tls + "    key_file: " + open + "\n", "readable by every user (mode 0644)"},
      {tls + "    key_file: " + p + "/reader.key\n", "does not match certificate_file"},
      {tls + "    key_file: " + p + "/missing.key\n", "missing.key: no such file or directory"},
      {"  tls:\n    certificate_file: " + p + "/expired.crt\n    key_file: " + p + "/expired.key\n",
       "has expired"},
      {tls + "    key_file: " + p + "/server.key\n    client_ca_file: " + p +
           "/foreign-ca.crt\n    crl_file: " + p + "/clients.crl\n",
       "is not signed by a CA of client_ca_file"},
      {"  access:\n    publish: {token_files: [" + p + "/short.tokens]}\n    read: open\n",
       "token shorter than 32 characters"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.section);
    support::Result<config::ServiceConfig> parsed =
        config::parseConfig("device_status_server:\n" + r.section);
    ASSERT_OK(parsed);
    const support::Result<ServiceSecurity> loaded = LoadSecurity(parsed.value().DeviceStatusServer);
    ASSERT_FALSE(loaded.ok());
    EXPECT_THAT(loaded.error().message(), testing::HasSubstr(r.error));
  }
  // The encrypted key opens with its password file.
  support::Result<config::ServiceConfig> parsed =
      config::parseConfig("device_status_server:\n  tls:\n    certificate_file: " + p +
                          "/server-enc.crt\n    key_file: " + p +
                          "/server-enc.key\n    key_password_file: " + p + "/server-enc.pass\n");
  ASSERT_OK(parsed);
  EXPECT_OK(LoadSecurity(parsed.value().DeviceStatusServer));
}

// A client that opens a connection and never starts its handshake is closed at the handshake
// deadline.
TEST(ListenerSecurity, HandshakeHasItsOwnDeadline) {
  ASSERT_FALSE(TestPki().empty());
  SecuredService service(R"(
  tls:
    certificate_file: $PKI/server.crt
    key_file: $PKI/server.key
    handshake_timeout: 300ms
)");
  asio::io_context ioc;
  tcp::socket silent(ioc);
  silent.connect({asio::ip::make_address("127.0.0.1"), service.MainPort()});
  const auto started = std::chrono::steady_clock::now();
  char byte = 0;
  boost::system::error_code ec;
  silent.read_some(asio::buffer(&byte, 1), ec);  // returns when the server closes
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

// Tokens sent in the clear deserve a warning, unless the listener is on a loopback address.
TEST(ListenerSecurity, WarnsOfTokensInTheClear) {
  ASSERT_FALSE(TestPki().empty());
  const std::string& p = TestPki();
  support::Result<config::ServiceConfig> parsed = config::parseConfig(
      "device_status_server:\n  access:\n    publish: {token_files: [" + p +
      "/publish.tokens]}\n  views:\n    port: 5017\n    access:\n      read: {token_files: [" + p +
      "/read.tokens]}\n");
  ASSERT_OK(parsed);
  const support::Result<ServiceSecurity> loaded = LoadSecurity(parsed.value().DeviceStatusServer);
  ASSERT_OK(loaded);
  EXPECT_THAT(SecurityWarnings(loaded.value()),
              testing::ElementsAre(
                  testing::HasSubstr("listener main: bearer tokens are accepted over plain HTTP")));
}

}  // namespace
}  // namespace app
