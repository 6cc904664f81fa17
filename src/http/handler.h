#pragma once
// What a route handler is: a coroutine on the server's io_context that takes the request (header
// and whole body) and returns the answer. A handler that must wait for something (the intake
// waits for the loader to take its message) co_awaits it; the connection waits with it without
// holding a thread. Every handler has this one shape, quick ones too: the router and its
// middleware then pass one type along, and the server runs every request the same way.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/optional/optional.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace http {

namespace beast_http = boost::beast::http;

// A request body read into a std::string. Unlike Beast's string_body, which grows the string
// (zero-filling it) before it copies each piece in, it appends each piece as it arrives.
struct RequestBody {
  using value_type = std::string;
  using writer = beast_http::string_body::writer;

  static std::uint64_t size(const value_type& body) { return body.size(); }

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(beast_http::header<isRequest, Fields>&, value_type& target) : body(target) {}

    void init(const boost::optional<std::uint64_t>& length, boost::system::error_code& ec) {
      ec = {};
      if (!length) return;
      if (*length > body.max_size()) {
        ec = beast_http::error::buffer_overflow;
        return;
      }
      body.reserve(static_cast<std::size_t>(*length));
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
      const std::size_t n = boost::asio::buffer_size(buffers);
      if (n > body.max_size() - body.size()) {
        ec = beast_http::error::buffer_overflow;
        return 0;
      }
      ec = {};
      for (const auto buffer : boost::beast::buffers_range_ref(buffers)) {
        body.append(static_cast<const char*>(buffer.data()), buffer.size());
      }
      return n;
    }

    void finish(boost::system::error_code& ec) { ec = {}; }

   private:
    value_type& body;
  };
};

using Request = beast_http::request<RequestBody>;
// A new Response is "200 OK" with an empty body. The server sets its version and, unless the
// handler closed it, keep-alive from the request's, and its Content-Length from the body.
using Response = beast_http::response<beast_http::string_body>;
using Fields = beast_http::fields;

// Who sent a request, as its connection shows it.
struct Peer {
  std::string address;  // "192.0.2.7:41234", "[2001:db8::7]:41234"
  // The names and subject of the connection's verified client certificate; empty without one.
  std::vector<std::string> certificateNames;
  std::string subject;
};

// What a handler may ask of the server while it answers one request.
class Exchange {
 public:
  virtual const Peer& Sender() = 0;

  // Says how much memory the request holds from now on (e.g. its decoded message while it waits
  // for its answer), in place of its body and read buffer: false when that does not fit the
  // server's budget; the handler then answers Busy(). Until a handler says so, a request holds
  // its body.
  virtual bool Hold(std::size_t bytes) = 0;

 protected:
  ~Exchange() = default;
};

// An Exchange without a budget, where every Hold succeeds (for handlers run outside a server).
class Unbounded final : public Exchange {
 public:
  bool Hold(std::size_t) override { return true; }
  const Peer& Sender() override { return peer; }

 private:
  Peer peer;
};

using Handler =
    std::function<boost::asio::awaitable<Response>(Request request, Exchange& exchange)>;

// The answer of a request that the server has no room for, or whose work could not be handed
// on: 503 "server busy", connection closed.
inline Response Busy() {
  Response response;
  response.set(beast_http::field::content_type, "text/plain; charset=utf-8");
  response.keep_alive(false);
  response.result(beast_http::status::service_unavailable);
  response.body() = "server busy\n";
  return response;
}

}  // namespace http
