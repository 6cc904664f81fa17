// A stand-in for the CIP communicator: an HTTP/1.1 keep-alive server on 127.0.0.1 that answers
// every request with one fixed status after an optional delay and prints each request as one
// line "METHOD PATH BODY" on stdout (line feeds, carriage returns and backslashes in the body
// are written as \n, \r and \\ so that every request stays on one line).
//
//   cip_standin [--port N] [--status CODE] [--delay-ms MS] [--quiet] [--print-authorization]
//               [--tls-certificate FILE --tls-key FILE [--tls-client-ca FILE]]
//
// With --tls-certificate and --tls-key it serves HTTPS (TLS 1.2 or 1.3) with that certificate
// chain and (unencrypted) key; --tls-client-ca then requires every client to present a
// certificate that verifies against the CAs of FILE. --print-authorization prints a line
// "authorization: VALUE" ("authorization: -" when there is none) before each request's line.
//
// The first stdout line is "listening on 127.0.0.1:PORT" (with the real port when --port is 0,
// the default). SIGINT and SIGTERM end it with status 0 after "cip_standin: answered N requests"
// and "cip_standin: C connections, H TLS handshakes, R of them resumed" on stderr; a wrong
// command line gives status 2.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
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
#include <type_traits>
#include <utility>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr std::size_t kBodyLimit = 16 * 1024 * 1024;
constexpr auto kIdleTimeout = std::chrono::seconds(60);

// Requests answered, connections accepted and TLS handshakes done so far (the io_context runs on
// one thread).
std::uint64_t answered = 0;
std::uint64_t connections = 0;
std::uint64_t handshakes = 0;
std::uint64_t resumed = 0;

struct Options {
  unsigned short port = 0;
  unsigned status = 204;
  long delayMs = 0;
  bool quiet = false;
  bool printAuthorization = false;
  std::string certificate, key, clientCa;  // TLS when certificate is given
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
  std::cerr
      << "cip_standin: " << problem << "\n"
      << "usage: cip_standin [--port N] [--status CODE] [--delay-ms MS] [--quiet]\n"
      << "                   [--print-authorization]\n"
      << "                   [--tls-certificate FILE --tls-key FILE [--tls-client-ca FILE]]\n";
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

// Plain: beast::tcp_stream; TLS: beast::ssl_stream<beast::tcp_stream>.
template <typename Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
 public:
  template <typename... Args>
  Session(const Options& options, Args&&... args)
      : stream_(std::forward<Args>(args)...), timer_(stream_.get_executor()), options_(options) {}

  void Run() {
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      Read();
    } else {
      beast::get_lowest_layer(stream_).expires_after(kIdleTimeout);
      stream_.async_handshake(asio::ssl::stream_base::server, [self = this->shared_from_this()](
                                                                  beast::error_code ec) {
        if (ec) {
          if (!self->options_.quiet) {
            std::fprintf(stderr, "cip_standin: TLS handshake failed: %s\n", ec.message().c_str());
          }
          return;
        }
        ++handshakes;
        if (SSL_session_reused(self->stream_.native_handle()) == 1) {
          ++resumed;
        }
        self->Read();
      });
    }
  }

 private:
  using std::enable_shared_from_this<Session<Stream>>::shared_from_this;

  void Read() {
    parser_.emplace();
    parser_->body_limit(kBodyLimit);
    beast::get_lowest_layer(stream_).expires_after(kIdleTimeout);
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
    if (options_.printAuthorization) {
      const auto found = request_.find(http::field::authorization);
      const std::string line =
          "authorization: " +
          (found == request_.end() ? std::string("-") : std::string(found->value())) + "\n";
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
    }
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
    beast::get_lowest_layer(stream_).expires_after(kIdleTimeout);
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
    beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  Stream stream_;
  asio::steady_timer timer_;
  const Options& options_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::request<http::string_body> request_;
  http::response<http::empty_body> response_;
};

void Accept(tcp::acceptor& acceptor, const Options& options, asio::ssl::context* tls) {
  acceptor.async_accept([&acceptor, &options, tls](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted) return;
    if (!ec) {
      ++connections;
      if (tls == nullptr) {
        std::make_shared<Session<beast::tcp_stream>>(options, std::move(socket))->Run();
      } else {
        std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(options, std::move(socket),
                                                                        *tls)
            ->Run();
      }
    }
    Accept(acceptor, options, tls);
  });
}

// The server's TLS: the certificate chain and key, and the client CAs when given.
std::unique_ptr<asio::ssl::context> MakeTls(const Options& options) {
  auto tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX* native = tls->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  tls->use_certificate_chain_file(options.certificate);
  tls->use_private_key_file(options.key, asio::ssl::context::pem);
  // Sessions resume, with client certificates too.
  static constexpr unsigned char kSessionContext[] = "cip_standin";
  SSL_CTX_set_session_id_context(native, kSessionContext, sizeof kSessionContext - 1);
  if (!options.clientCa.empty()) {
    tls->load_verify_file(options.clientCa);
    tls->set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
  }
  return tls;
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
    } else if (arg == "--print-authorization") {
      options.printAuthorization = true;
    } else if (arg == "--tls-certificate" || arg == "--tls-key" || arg == "--tls-client-ca") {
      if (i + 1 >= argc) return Usage(std::string(arg) + " needs a file");
      std::string& field = arg == "--tls-certificate" ? options.certificate
                           : arg == "--tls-key"       ? options.key
                                                      : options.clientCa;
      field = argv[++i];
    } else {
      return Usage("unknown argument " + std::string(arg));
    }
  }

  if (options.certificate.empty() != options.key.empty()) {
    return Usage("--tls-certificate and --tls-key go together");
  }
  if (!options.clientCa.empty() && options.certificate.empty()) {
    return Usage("--tls-client-ca needs --tls-certificate and --tls-key");
  }

  try {
    std::unique_ptr<asio::ssl::context> tls;
    if (!options.certificate.empty()) tls = MakeTls(options);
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
    Accept(acceptor, options, tls.get());
    io.run();
    std::fprintf(stderr, "cip_standin: answered %llu requests\n",
                 static_cast<unsigned long long>(answered));
    std::fprintf(
        stderr, "cip_standin: %llu connections, %llu TLS handshakes, %llu of them resumed\n",
        static_cast<unsigned long long>(connections), static_cast<unsigned long long>(handshakes),
        static_cast<unsigned long long>(resumed));
  } catch (const std::exception& e) {
    std::cerr << "cip_standin: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
