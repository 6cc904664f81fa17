#pragma once
// A small blocking HTTP/1.1 client for tests: one connection to 127.0.0.1, request after request.
#include <poll.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http_test {

namespace beast_http = boost::beast::http;
using Response = beast_http::response<beast_http::string_body>;

class Client {
 public:
  explicit Client(uint16_t port) : socket_(SharedContext()) {
    socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  }

  // Sends one request (method text as given, even lower case) and reads the answer (to HEAD:
  // without a body, whatever its Content-Length says).
  Response Send(std::string_view method, std::string_view target, std::string body = {},
                std::vector<std::pair<std::string, std::string>> headers = {}) {
    Write(method, target, std::move(body), std::move(headers));
    return Read(/*head=*/method == "HEAD");
  }

  void Write(std::string_view method, std::string_view target, std::string body = {},
             std::vector<std::pair<std::string, std::string>> headers = {}) {
    beast_http::request<beast_http::string_body> req;
    req.method_string(method);
    req.target(target);
    req.version(11);
    req.set(beast_http::field::host, "127.0.0.1");
    for (auto& [name, value] : headers) req.set(name, value);
    const bool has_body = !body.empty();
    req.body() = std::move(body);
    if (has_body || method == "PUT" || method == "POST") req.prepare_payload();
    beast_http::write(socket_, req);
  }

  // Writes raw bytes (for requests a well-behaved client would not send).
  void WriteRaw(std::string_view bytes) {
    boost::asio::write(socket_, boost::asio::buffer(bytes.data(), bytes.size()));
  }

  // Reads one answer; throws when the server sends nothing for kReadTimeout, so that a test
  // whose answer never comes fails rather than hangs.
  Response Read(bool head = false) {
    beast_http::response_parser<beast_http::string_body> parser;
    parser.skip(head);
    parser.body_limit(64 * 1024 * 1024);
    // The socket reads without blocking while the answer comes in: when it has nothing, wait for
    // it here, with the time limit.
    socket_.non_blocking(true);
    boost::system::error_code ec;
    while (!parser.is_done()) {
      beast_http::read_some(socket_, buffer_, parser, ec);
      if (ec == boost::asio::error::would_block) {
        WaitReadable();
        continue;
      }
      if (ec) break;
    }
    socket_.non_blocking(false);
    if (ec) throw boost::system::system_error(ec);
    return parser.release();
  }

  static constexpr std::chrono::seconds kReadTimeout{30};

  boost::asio::ip::tcp::socket& socket() { return socket_; }

 private:
  // Waits until the socket has bytes to read (or is closed), at most kReadTimeout.
  void WaitReadable() {
    pollfd fd{socket_.native_handle(), POLLIN, 0};
    const int ms = static_cast<int>(std::chrono::milliseconds(kReadTimeout).count());
    if (::poll(&fd, 1, ms) == 0) {
      socket_.non_blocking(false);
      throw std::runtime_error("no answer from the server within 30 s");
    }
  }

  // Blocking operations never run the context; sharing one keeps clients cheap in descriptors.
  static boost::asio::io_context& SharedContext() {
    static boost::asio::io_context ioc;
    return ioc;
  }
  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

// Header value, or "<absent>" when the answer does not carry the header.
inline std::string HeaderOf(const Response& res, std::string_view name) {
  auto it = res.find(name);
  return it == res.end() ? "<absent>" : std::string(it->value());
}

}  // namespace http_test
