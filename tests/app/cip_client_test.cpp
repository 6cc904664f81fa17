// The HAL sender over TLS with the CIP client that LoadCipCredentials reads from a test PKI: a
// replaced TLS takes a new connection before the next message, and a reconnect resumes the
// last session. The communicator is a small TLS server of the test's own.
#include "app/cip_client.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <stdlib.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "../support/expect_ok.h"
#include "../support/unwatched_chain.h"
#include "config/service_config.h"
#include "hal_generic/sender_http.h"
#include "support/channel.h"
#include "support/loop_thread.h"
#include "test_pki.h"

namespace app {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace beast_http = boost::beast::http;
using tcp = asio::ip::tcp;

// A TLS server on 127.0.0.1 with server.crt that answers every PUT 204, one connection at a
// time, and counts connections, resumed sessions and requests. closeEach: every answer ends its
// connection.
class Communicator {
 public:
  explicit Communicator(bool closeEach) : closeEach(closeEach) {
    context.use_certificate_chain_file(TestPki() + "/server.crt");
    context.use_private_key_file(TestPki() + "/server.key", ssl::context::pem);
    static constexpr unsigned char kSessionContext[] = "communicator";
    SSL_CTX_set_session_id_context(context.native_handle(), kSessionContext,
                                   sizeof kSessionContext - 1);
    acceptor.open(tcp::v4());
    acceptor.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor.listen();
    thread = std::thread([this] { Serve(); });
  }
  ~Communicator() {
    stopping = true;
    boost::system::error_code ignored;
    tcp::socket wake(io);
    wake.connect(acceptor.local_endpoint(), ignored);
    thread.join();
  }
  int Port() const { return acceptor.local_endpoint().port(); }

  std::atomic<int> connections{0};
  std::atomic<int> resumed{0};
  std::atomic<int> requests{0};

 private:
  void Serve() {
    for (;;) {
      tcp::socket socket(io);
      boost::system::error_code ec;
      acceptor.accept(socket, ec);
      if (stopping) return;
      if (ec) continue;
      ++connections;
      ssl::stream<tcp::socket&> stream(socket, context);
      stream.handshake(ssl::stream_base::server, ec);
      if (ec) continue;
      if (SSL_session_reused(stream.native_handle()) == 1) ++resumed;
      boost::beast::flat_buffer buffer;
      for (;;) {
        beast_http::request<beast_http::string_body> request;
        beast_http::read(stream, buffer, request, ec);
        if (ec) break;
        beast_http::response<beast_http::empty_body> response(beast_http::status::no_content, 11);
        response.keep_alive(!closeEach);
        beast_http::write(stream, response, ec);
        ++requests;
        if (ec || closeEach) break;
      }
      stream.shutdown(ec);
    }
  }

  bool closeEach;
  std::atomic<bool> stopping{false};
  asio::io_context io;
  ssl::context context{ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::thread thread;
};

config::CipCommunicatorConfig Section(int port) {
  config::CipCommunicatorConfig section;
  section.CipCommunicatorURL = "https://127.0.0.1:" + std::to_string(port) + "/cip";
  section.Tls.emplace().CaFile = TestPki() + "/ca.crt";
  return section;
}

// Hands the sender `count` messages and waits until the communicator has answered them all.
void Send(support::LoopThread& loop, support::Channel<hal_generic::Message>& queue,
          const Communicator& communicator, int count) {
  const int before = communicator.requests;
  for (int i = 0; i < count; ++i) {
    ASSERT_TRUE(loop.Send(queue, hal_generic::Message{{"A", true}}));
  }
  while (communicator.requests < before + count) std::this_thread::yield();
}

TEST(CipClient, ReplacedTlsTakesANewConnectionBeforeTheNextMessage) {
  ASSERT_FALSE(TestPki().empty());
  Communicator communicator(/*closeEach=*/false);
  const config::CipCommunicatorConfig section = Section(communicator.Port());
  support::Result<hal_generic::Credentials> loaded = LoadCipCredentials(section);
  ASSERT_OK(loaded);
  support::Current<hal_generic::Credentials> cip(
      std::make_shared<const hal_generic::Credentials>(std::move(loaded).value()));
  support::LoopThread loop;
  support::Channel<hal_generic::Message> queue(loop.context(), 0);
  auto sender = loop.Spawn(hal_generic::SenderHTTP({section.CipCommunicatorURL, &cip}, queue,
                                                   support::UnwatchedChain()));

  Send(loop, queue, communicator, 3);
  EXPECT_EQ(communicator.connections, 1);
  // A reload: the same files read again give a new value.
  support::Result<hal_generic::Credentials> reloaded = LoadCipCredentials(section);
  ASSERT_OK(reloaded);
  cip.Set(std::make_shared<const hal_generic::Credentials>(std::move(reloaded).value()));
  Send(loop, queue, communicator, 3);
  EXPECT_EQ(communicator.connections, 2);
  EXPECT_EQ(communicator.resumed, 0);  // a new TLS starts without the old one's session

  loop.Close(queue);
  sender.get();
}

TEST(CipClient, AReconnectResumesTheLastSession) {
  ASSERT_FALSE(TestPki().empty());
  Communicator communicator(/*closeEach=*/true);
  const config::CipCommunicatorConfig section = Section(communicator.Port());
  support::Result<hal_generic::Credentials> loaded = LoadCipCredentials(section);
  ASSERT_OK(loaded);
  const support::Current<hal_generic::Credentials> cip(
      std::make_shared<const hal_generic::Credentials>(std::move(loaded).value()));
  support::LoopThread loop;
  support::Channel<hal_generic::Message> queue(loop.context(), 0);
  auto sender = loop.Spawn(hal_generic::SenderHTTP({section.CipCommunicatorURL, &cip}, queue,
                                                   support::UnwatchedChain()));

  Send(loop, queue, communicator, 4);
  EXPECT_EQ(communicator.connections, 4);
  EXPECT_EQ(communicator.resumed, 3);

  loop.Close(queue);
  sender.get();
}

}  // namespace
}  // namespace app
