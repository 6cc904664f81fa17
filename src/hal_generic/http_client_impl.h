#pragma once
// The HTTP client's exchange, one template over its transport: plain TCP in the service
// (http_client.cpp), TLS in the TLS module (tls_client.cpp). A transport gives
//   tcp::socket& Socket();            the TCP connection (connect, cancel, close, peek)
//   auto& Stream();                   what requests and answers are written to and read from
//   awaitable<error_code> Handshake() after the connect, before the first request
//   void Close();                     ends the connection; the next one starts afresh
//   std::string Describe(ec, stage)   a readable reason for a failure of the transport itself
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/optional/optional.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hal_generic/url.h"
#include "support/error.h"

namespace hal_generic::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace beast_http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// Answer bodies up to this size are read and dropped; a longer one ends the connection.
inline constexpr std::size_t kMaxDrainedBody = std::size_t{4} * 1024 * 1024;

// A body that is read and dropped: the answer's status is all the sender looks at.
struct DiscardBody {
  struct value_type {};
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(beast_http::header<isRequest, Fields>&, value_type&) {}
    void init(const boost::optional<std::uint64_t>&, error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, error_code& ec) {
      ec = {};
      return asio::buffer_size(buffers);
    }
    void finish(error_code& ec) { ec = {}; }
  };
};

using ResponseParser = beast_http::response_parser<DiscardBody>;

enum class Stage { kResolve, kConnect, kHandshake, kWrite, kRead };

template <typename Transport>
struct ClientCore {
  struct Outcome {
    error_code ec;
    Stage stage = Stage::kResolve;
    bool timedOut = false;
  };

  // authorization: the value of the Authorization header; empty: none is sent.
  template <typename... TransportArgs>
  ClientCore(asio::any_io_executor ex, const Url& url, std::chrono::milliseconds requestTimeout,
             const std::string& authorization, TransportArgs&&... transportArgs)
      : executor(std::move(ex)),
        resolver(executor),
        transport(executor, std::forward<TransportArgs>(transportArgs)...),
        watch(std::make_shared<Watch>(executor, transport)),
        host(url.host),
        port(url.port),
        timeout(requestTimeout) {
    // Every request has the same header but for its length: all but the length is written once.
    head.append("PUT ").append(url.target).append(" HTTP/1.1\r\n");
    head.append("Host: ").append(url.hostHeader).append("\r\n");
    head.append("Content-Type: application/json\r\n");
    if (!authorization.empty()) head.append("Authorization: ").append(authorization).append("\r\n");
    sameHeadBytes = head.size();
    // A numeric host needs no name resolution.
    error_code ec;
    const asio::ip::address address = asio::ip::make_address(host, ec);
    std::uint16_t portNumber = 0;
    const auto [end, parseErr] =
        std::from_chars(port.data(), port.data() + port.size(), portNumber);
    if (!ec && parseErr == std::errc() && end == port.data() + port.size()) {
      endpoints.emplace_back(address, portNumber);
      numericHost = true;
    }
  }

  ClientCore(const ClientCore&) = delete;
  ClientCore& operator=(const ClientCore&) = delete;

  ~ClientCore() {
    watch->transport = nullptr;
    try {
      watch->timer.cancel();
    } catch (...) {
      // Only a system that refuses to cancel throws; nothing may leave a destructor.
    }
  }

  // PutClient::Put for both transports; an exception from the libraries ends the connection
  // and becomes an error.
  asio::awaitable<support::Result<int>> Put(std::string_view body) {
    try {
      co_return co_await PutOnce(body);
    } catch (const std::exception& e) {
      Close();
      co_return support::Error::Format("internal error: {}", e.what());
    }
  }

  asio::awaitable<support::Result<int>> PutOnce(std::string_view body) {
    head.resize(sameHeadBytes);
    head.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n\r\n");
    request = {asio::buffer(head), asio::buffer(body.data(), body.size())};
    const Clock::time_point deadline = Clock::now() + timeout;
    Watch::Start(watch, deadline);

    bool reused = transport.Socket().is_open();
    if (reused && !IdleAndOpen()) {
      Close();
      reused = false;
    }
    Outcome outcome = co_await Exchange(deadline, reused);
    // The server may close a kept-alive connection just as a request goes out; a request that
    // got no byte of answer on a reused connection goes out once more on a fresh one.
    if (outcome.ec && reused && !outcome.timedOut &&
        (outcome.stage == Stage::kWrite ||
         (outcome.stage == Stage::kRead && !parser->got_some()))) {
      Close();
      outcome = co_await Exchange(deadline, false);
    }
    watch->deadline = Clock::time_point::max();
    if (outcome.ec) {
      std::string reason = Reason(outcome);
      Close();
      co_return support::Error(std::move(reason));
    }
    const int status = static_cast<int>(parser->get().result_int());
    if (!parser->is_done() || !parser->keep_alive() || status < 200) Close();
    co_return status;
  }

  // One attempt: (resolve, connect, handshake and) send the request and read the answer, until
  // the deadline. At the deadline the watch cancels the socket operation in progress; one that
  // would start after it does not start.
  asio::awaitable<Outcome> Exchange(Clock::time_point deadline, bool connected) {
    parser.emplace();
    parser->body_limit(kMaxDrainedBody);
    if (!connected) {
      if (!numericHost) {
        const Outcome resolved = co_await Resolve(deadline);
        if (resolved.ec) co_return resolved;
      }
      if (watch->expired) co_return TimedOut(Stage::kConnect);
      const auto [ec, endpoint] = co_await asio::async_connect(transport.Socket(), endpoints,
                                                               asio::as_tuple(asio::use_awaitable));
      if (ec) co_return Failed(ec, Stage::kConnect);
      error_code ignored;
      transport.Socket().set_option(tcp::no_delay(true), ignored);
      if (watch->expired) co_return TimedOut(Stage::kHandshake);
      if (const error_code handshake = co_await transport.Handshake(); handshake) {
        co_return Failed(handshake, Stage::kHandshake);
      }
    }

    if (watch->expired) co_return TimedOut(Stage::kWrite);
    if (const auto [ec, n] = co_await asio::async_write(transport.Stream(), request,
                                                        asio::as_tuple(asio::use_awaitable));
        ec) {
      co_return Failed(ec, Stage::kWrite);
    }
    for (;;) {
      if (watch->expired) co_return TimedOut(Stage::kRead);
      auto [ec, n] = co_await beast_http::async_read(transport.Stream(), buffer, *parser,
                                                     asio::as_tuple(asio::use_awaitable));
      if (ec == beast_http::error::body_limit && parser->is_header_done()) {
        ec = {};  // the status is known; Put ends the connection with the body unread
      } else if (!ec) {
        const unsigned status = parser->get().result_int();
        if (status >= 100 && status < 200 && status != 101) {
          // An interim answer: the final one follows on the same connection.
          parser.emplace();
          parser->body_limit(kMaxDrainedBody);
          continue;
        }
      }
      co_return Failed(ec, Stage::kRead);
    }
  }

  // Resolves the host into endpoints, until the deadline. The name service is asked on asio's
  // resolver thread and cannot be interrupted once asked: at the deadline the resolution is
  // abandoned (cancelled if it has not started) and its late result is dropped.
  asio::awaitable<Outcome> Resolve(Clock::time_point deadline) {
    struct Pending {
      Pending(const asio::any_io_executor& ex, Clock::time_point deadline) : wake(ex, deadline) {}
      asio::steady_timer wake;  // expires at the deadline; cancelled by the resolution's end
      bool done = false;
      error_code ec;
      tcp::resolver::results_type results;
    };
    // Shared with the completion, which may come after this attempt was given up.
    auto pending = std::make_shared<Pending>(executor, deadline);
    resolver.async_resolve(
        host, port, [pending](const error_code& ec, const tcp::resolver::results_type& results) {
          pending->done = true;
          pending->ec = ec;
          pending->results = results;
          pending->wake.cancel();
        });
    co_await pending->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!pending->done) {
      resolver.cancel();
      co_return Outcome{asio::error::timed_out, Stage::kResolve, true};
    }
    if (pending->ec) co_return Outcome{pending->ec, Stage::kResolve, false};
    endpoints.clear();
    for (const auto& entry : pending->results) endpoints.push_back(entry.endpoint());
    co_return Outcome{};
  }

  Outcome Failed(const error_code& ec, Stage stage) const {
    if (watch->expired) return TimedOut(stage);
    return {ec, stage, false};
  }

  static Outcome TimedOut(Stage stage) { return {asio::error::timed_out, stage, true}; }

  // True when a kept connection is still usable: nothing to read and not closed by the server.
  bool IdleAndOpen() {
    if (buffer.size() > 0) return false;
    char byte;
    const ssize_t n = ::recv(transport.Socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
  }

  void Close() {
    transport.Close();
    buffer.clear();
  }

  std::string Reason(const Outcome& outcome) {
    if (outcome.timedOut) return fmt::format("timed out after {} ms", timeout.count());
    const error_code& ec = outcome.ec;
    switch (outcome.stage) {
      case Stage::kResolve:
        return fmt::format("cannot resolve host {}: {}", host, ec.message());
      case Stage::kConnect:
        if (ec == asio::error::connection_refused) return "connection refused";
        return fmt::format("cannot connect: {}", ec.message());
      case Stage::kHandshake:
        return transport.Describe(ec, Stage::kHandshake);
      case Stage::kWrite:
        if (ec == asio::error::connection_reset || ec == asio::error::broken_pipe) {
          return "connection closed by the server while sending";
        }
        return fmt::format("sending failed: {}", transport.Describe(ec, Stage::kWrite));
      case Stage::kRead:
        if (ec == beast_http::error::end_of_stream || ec == asio::error::connection_reset) {
          return "connection closed by the server before an answer";
        }
        if (ec == beast_http::error::partial_message) {
          return "connection closed by the server in the middle of the answer";
        }
        return fmt::format("reading the answer failed: {}", transport.Describe(ec, Stage::kRead));
    }
    return ec.message();
  }

  // The deadline of the exchange in progress. One timer serves all exchanges and is moved only
  // when a deadline comes earlier than where it stands; a later one is found when the timer goes
  // off and the timer set again. Exchanges that follow each other closely therefore do not
  // touch the timer, and a busy sender sets it about once per timeout. Shared with the timer's
  // completion, which may run after the client is gone.
  struct Watch {
    Watch(const asio::any_io_executor& ex, Transport& t) : timer(ex), transport(&t) {}

    static void Start(const std::shared_ptr<Watch>& w, Clock::time_point deadline) {
      w->deadline = deadline;
      w->expired = false;
      if (!w->armed || w->timer.expiry() > deadline) Arm(w);
    }

    static void Arm(const std::shared_ptr<Watch>& w) {
      w->armed = true;
      w->timer.expires_at(w->deadline);
      w->timer.async_wait([w](error_code ec) {
        if (ec != asio::error::operation_aborted) OnTimer(w);
      });
    }

    static void OnTimer(const std::shared_ptr<Watch>& w) {
      w->armed = false;
      if (w->transport == nullptr || w->deadline == Clock::time_point::max()) return;
      if (Clock::now() < w->deadline) return Arm(w);
      w->expired = true;
      w->deadline = Clock::time_point::max();
      error_code ignored;
      w->transport->Socket().cancel(ignored);
    }

    asio::steady_timer timer;
    Transport* transport;                                   // null once the client is gone
    Clock::time_point deadline = Clock::time_point::max();  // max: no exchange in progress
    bool armed = false;
    bool expired = false;  // the exchange in progress ran out of time
  };

  asio::any_io_executor executor;
  tcp::resolver resolver;
  Transport transport;
  std::shared_ptr<Watch> watch;
  std::string host;
  std::string port;
  std::chrono::milliseconds timeout;
  bool numericHost = false;
  std::vector<tcp::endpoint> endpoints;
  beast::flat_buffer buffer;
  // The request as it goes on the wire: its header (the part up to sameHeadBytes made once), then
  // the body, which the caller keeps until Put returns. Written as it is rather than through
  // Beast's serializer, whose buffer sequences cost more than a small request (docs/design.md).
  std::string head;
  std::size_t sameHeadBytes = 0;
  std::array<asio::const_buffer, 2> request;
  std::optional<ResponseParser> parser;
};

}  // namespace hal_generic::detail
