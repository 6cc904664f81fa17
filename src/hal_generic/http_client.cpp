#include "hal_generic/http_client.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/optional/optional.hpp>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace hal_generic {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// A body that is read and dropped: the answer's status is all the sender looks at.
struct DiscardBody {
  struct value_type {};
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type&) {}
    void init(const boost::optional<std::uint64_t>&, error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, error_code& ec) {
      ec = {};
      return asio::buffer_size(buffers);
    }
    void finish(error_code& ec) { ec = {}; }
  };
};

using Request = http::request<http::span_body<const char>>;
using ResponseParser = http::response_parser<DiscardBody>;

}  // namespace

std::string Base64(std::string_view data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t v = static_cast<std::uint32_t>(static_cast<unsigned char>(data[i])) << 16 |
                            static_cast<std::uint32_t>(static_cast<unsigned char>(data[i + 1]))
                                << 8 |
                            static_cast<unsigned char>(data[i + 2]);
    out.push_back(kAlphabet[v >> 18 & 63]);
    out.push_back(kAlphabet[v >> 12 & 63]);
    out.push_back(kAlphabet[v >> 6 & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  if (const std::size_t left = data.size() - i; left > 0) {
    std::uint32_t v = static_cast<std::uint32_t>(static_cast<unsigned char>(data[i])) << 16;
    if (left == 2) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(data[i + 1])) << 8;
    out.push_back(kAlphabet[v >> 18 & 63]);
    out.push_back(kAlphabet[v >> 12 & 63]);
    out.push_back(left == 2 ? kAlphabet[v >> 6 & 63] : '=');
    out.push_back('=');
  }
  return out;
}

struct HttpClient::Impl {
  enum class Stage { kResolve, kConnect, kWrite, kRead };
  struct Outcome {
    error_code ec;
    Stage stage = Stage::kResolve;
    bool timedOut = false;
  };

  Impl(const Url& url, std::chrono::milliseconds requestTimeout)
      : host(url.host), port(url.port), timeout(requestTimeout) {
    request.method(http::verb::put);
    request.target(url.target);
    request.version(11);
    request.set(http::field::host, url.hostHeader);
    request.set(http::field::content_type, "application/json");
    if (url.hasUserInfo) {
      request.set(http::field::authorization, "Basic " + Base64(url.user + ":" + url.password));
    }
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

  support::Result<int> Put(std::string_view body) {
    request.body() = Request::body_type::value_type(body.data(), body.size());
    request.content_length(body.size());
    const Clock::time_point deadline = Clock::now() + timeout;

    bool reused = socket.is_open();
    if (reused && !IdleAndOpen()) {
      Close();
      reused = false;
    }
    Outcome outcome = Exchange(deadline, reused);
    // The server may close a kept-alive connection just as a request goes out; a request that
    // got no byte of answer on a reused connection goes out once more on a fresh one.
    if (outcome.ec && reused && !outcome.timedOut &&
        (outcome.stage == Stage::kWrite ||
         (outcome.stage == Stage::kRead && !parser->got_some()))) {
      Close();
      outcome = Exchange(deadline, false);
    }
    if (outcome.ec) {
      Close();
      return {0, support::Error(Reason(outcome))};
    }
    const int status = static_cast<int>(parser->get().result_int());
    if (!parser->is_done() || !parser->keep_alive() || status < 200) Close();
    return {status, {}};
  }

  // One attempt: (connect and) send the request and read the answer, until the deadline.
  Outcome Exchange(Clock::time_point deadline, bool connected) {
    const std::uint64_t gen = ++generation;
    done = false;
    result = {};
    parser.emplace();
    parser->body_limit(kMaxDrainedBody);
    ioc.restart();
    if (connected) {
      Write(gen);
    } else if (numericHost) {
      Connect(gen);
    } else {
      Resolve(gen);
    }
    while (!done) {
      if (ioc.run_one_until(deadline) == 0) break;
    }
    if (done) return {result, stage, false};

    // Out of time: abandon the attempt. Socket operations end at once with "aborted"; a name
    // resolution in progress cannot be stopped, its late completion is ignored.
    ++generation;
    resolver.cancel();
    error_code ignored;
    socket.close(ignored);
    ioc.restart();
    ioc.poll();
    return {asio::error::timed_out, stage, true};
  }

  void Resolve(std::uint64_t gen) {
    stage = Stage::kResolve;
    resolver.async_resolve(host, port,
                           [this, gen](const error_code& ec, tcp::resolver::results_type results) {
                             if (gen != generation) return;
                             if (ec) return Finish(ec);
                             endpoints.clear();
                             for (const auto& entry : results)
                               endpoints.push_back(entry.endpoint());
                             Connect(gen);
                           });
  }

  void Connect(std::uint64_t gen) {
    stage = Stage::kConnect;
    asio::async_connect(socket, endpoints, [this, gen](const error_code& ec, const tcp::endpoint&) {
      if (gen != generation) return;
      if (ec) return Finish(ec);
      error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      Write(gen);
    });
  }

  void Write(std::uint64_t gen) {
    stage = Stage::kWrite;
    http::async_write(socket, request, [this, gen](const error_code& ec, std::size_t) {
      if (gen != generation) return;
      if (ec) return Finish(ec);
      Read(gen);
    });
  }

  void Read(std::uint64_t gen) {
    stage = Stage::kRead;
    http::async_read(socket, buffer, *parser, [this, gen](error_code ec, std::size_t) {
      if (gen != generation) return;
      if (ec == http::error::body_limit && parser->is_header_done()) {
        ec = {};  // the status is known; Put ends the connection with the body unread
      } else if (!ec) {
        const unsigned status = parser->get().result_int();
        if (status >= 100 && status < 200 && status != 101) {
          // An interim answer: the final one follows on the same connection.
          parser.emplace();
          parser->body_limit(kMaxDrainedBody);
          return Read(gen);
        }
      }
      Finish(ec);
    });
  }

  void Finish(const error_code& ec) {
    result = ec;
    done = true;
  }

  // True when a kept connection is still usable: nothing to read and not closed by the server.
  bool IdleAndOpen() {
    if (buffer.size() > 0) return false;
    char byte;
    const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
  }

  void Close() {
    error_code ignored;
    socket.close(ignored);
    buffer.clear();
  }

  std::string Reason(const Outcome& outcome) const {
    if (outcome.timedOut) return fmt::format("timed out after {} ms", timeout.count());
    const error_code& ec = outcome.ec;
    switch (outcome.stage) {
      case Stage::kResolve:
        return fmt::format("cannot resolve host {}: {}", host, ec.message());
      case Stage::kConnect:
        if (ec == asio::error::connection_refused) return "connection refused";
        return fmt::format("cannot connect: {}", ec.message());
      case Stage::kWrite:
        if (ec == asio::error::connection_reset || ec == asio::error::broken_pipe) {
          return "connection closed by the server while sending";
        }
        return fmt::format("sending failed: {}", ec.message());
      case Stage::kRead:
        if (ec == http::error::end_of_stream || ec == asio::error::connection_reset) {
          return "connection closed by the server before an answer";
        }
        if (ec == http::error::partial_message) {
          return "connection closed by the server in the middle of the answer";
        }
        return fmt::format("reading the answer failed: {}", ec.message());
    }
    return ec.message();
  }

  // The io_context is declared first so that it is destroyed last.
  asio::io_context ioc{1};
  tcp::resolver resolver{ioc};
  tcp::socket socket{ioc};
  std::string host;
  std::string port;
  std::chrono::milliseconds timeout;
  bool numericHost = false;
  std::vector<tcp::endpoint> endpoints;
  beast::flat_buffer buffer;
  Request request;
  std::optional<ResponseParser> parser;

  // The attempt in progress: completions of an abandoned attempt carry an older generation.
  std::uint64_t generation = 0;
  bool done = false;
  error_code result;
  Stage stage = Stage::kResolve;
};

HttpClient::HttpClient(const Url& url, std::chrono::milliseconds timeout)
    : impl_(std::make_unique<Impl>(url, timeout)) {}

HttpClient::~HttpClient() = default;

support::Result<int> HttpClient::Put(std::string_view body) {
  try {
    return impl_->Put(body);
  } catch (const std::exception& e) {
    impl_->Close();
    return {0, support::Error::Format("internal error: {}", e.what())};
  }
}

}  // namespace hal_generic
