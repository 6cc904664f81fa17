// A stand-in for the CIP communicator: an HTTP/1.1 keep-alive server on 127.0.0.1 that answers
// every request with one fixed status after an optional delay and prints each request as one
// line "METHOD PATH BODY" on stdout (line feeds, carriage returns and backslashes in the body
// are written as \n, \r and \\ so that every request stays on one line).
//
//   cip_standin [--port N] [--status CODE] [--delay-ms MS] [--quiet]
//
// The first stdout line is "listening on 127.0.0.1:PORT" (with the real port when --port is 0,
// the default). SIGINT and SIGTERM end it with status 0 after "cip_standin: answered N requests"
// on stderr; a wrong command line gives status 2.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr std::size_t kBodyLimit = 16 * 1024 * 1024;
constexpr auto kIdleTimeout = std::chrono::seconds(60);

// Requests answered so far (the io_context runs on one thread).
std::uint64_t answered = 0;

struct Options {
  unsigned short port = 0;
  unsigned status = 204;
  long delayMs = 0;
  bool quiet = false;
};

std::optional<long> ParseNumber(std::string_view text, long min, long max) {
  long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max) {
    return std::nullopt;
  }
  return value;
}

int Usage(const std::string& problem) {
  std::cerr << "cip_standin: " << problem << "\n"
            << "usage: cip_standin [--port N] [--status CODE] [--delay-ms MS] [--quiet]\n";
  return 2;
}

std::string OneLine(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  for (const char c : body) {
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        out += c;
    }
  }
  return out;
}

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, const Options& options)
      : stream_(std::move(socket)), timer_(stream_.get_executor()), options_(options) {}

  void Run() { Read(); }

 private:
  void Read() {
    parser_.emplace();
    parser_->body_limit(kBodyLimit);
    stream_.expires_after(kIdleTimeout);
    http::async_read(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnRead(ec); });
  }

  void OnRead(beast::error_code ec) {
    if (ec) {
      // A request that cannot be parsed gets 400 (413 when its body is too large) before the
      // connection is closed; end of stream, timeouts and socket errors just close it.
      const bool parseError = ec != http::error::end_of_stream &&
                              ec.category() == make_error_code(http::error::body_limit).category();
      if (parseError) {
        SendError(ec == http::error::body_limit ? http::status::payload_too_large
                                                : http::status::bad_request);
      } else {
        Close();
      }
      return;
    }
    request_ = parser_->release();
    if (!options_.quiet) {
      const std::string line = std::string(request_.method_string()) + " " +
                               std::string(request_.target()) + " " + OneLine(request_.body()) +
                               "\n";
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
    }
    timer_.expires_after(std::chrono::milliseconds(options_.delayMs));
    timer_.async_wait([self = shared_from_this()](beast::error_code) { self->Respond(); });
  }

  void Respond() {
    ++answered;
    response_ = {};
    response_.version(request_.version());
    response_.result(options_.status);
    response_.keep_alive(request_.keep_alive());
    response_.prepare_payload();
    stream_.expires_after(kIdleTimeout);
    http::async_write(stream_, response_,
                      [self = shared_from_this()](beast::error_code ec, std::size_t) {
                        if (ec || !self->response_.keep_alive()) {
                          self->Close();
                          return;
                        }
                        self->Read();
                      });
  }

  void SendError(http::status status) {
    response_ = {};
    response_.version(11);
    response_.result(status);
    response_.keep_alive(false);
    response_.prepare_payload();
    http::async_write(
        stream_, response_,
        [self = shared_from_this()](beast::error_code, std::size_t) { self->Close(); });
  }

  void Close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  beast::tcp_stream stream_;
  asio::steady_timer timer_;
  const Options& options_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::request<http::string_body> request_;
  http::response<http::empty_body> response_;
};

void Accept(tcp::acceptor& acceptor, const Options& options) {
  acceptor.async_accept([&acceptor, &options](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted) return;
    if (!ec) std::make_shared<Session>(std::move(socket), options)->Run();
    Accept(acceptor, options);
  });
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&](long min, long max) -> std::optional<long> {
      if (i + 1 >= argc) return std::nullopt;
      return ParseNumber(argv[++i], min, max);
    };
    if (arg == "--port") {
      const auto port = value(0, 65535);
      if (!port) return Usage("--port needs a number from 0 to 65535");
      options.port = static_cast<unsigned short>(*port);
    } else if (arg == "--status") {
      const auto status = value(100, 999);
      if (!status) return Usage("--status needs a status code from 100 to 999");
      options.status = static_cast<unsigned>(*status);
    } else if (arg == "--delay-ms") {
      const auto delay = value(0, 3600 * 1000);
      if (!delay) return Usage("--delay-ms needs a number of milliseconds from 0 to 3600000");
      options.delayMs = *delay;
    } else if (arg == "--quiet") {
      options.quiet = true;
    } else {
      return Usage("unknown argument " + std::string(arg));
    }
  }

  try {
    asio::io_context io;
    tcp::acceptor acceptor(io);
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), options.port);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
    std::printf("listening on 127.0.0.1:%u\n",
                static_cast<unsigned>(acceptor.local_endpoint().port()));
    std::fflush(stdout);

    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&io](beast::error_code, int) { io.stop(); });
    Accept(acceptor, options);
    io.run();
    std::fprintf(stderr, "cip_standin: answered %llu requests\n",
                 static_cast<unsigned long long>(answered));
  } catch (const std::exception& e) {
    std::cerr << "cip_standin: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
