#pragma once
// What a route handler is: a coroutine on the server's io_context that takes the request (header
// and whole body) and returns the answer. A handler that must wait for something (the intake
// waits for the loader to take its message) co_awaits it; the connection waits with it without
// holding a thread. Every handler has this one shape, quick ones too: the router and its
// middleware then pass one type along, and the server runs every request the same way.
#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/optional/optional.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

namespace beast_http = boost::beast::http;

// The bytes of a request body. A body whose length the header announces is read from the
// connection straight into its place (BodyBytes::Room, Commit): std::string would have to copy
// it there from the read buffer or zero-fill the room first, both once per byte of the body.
class BodyBytes {
 public:
  BodyBytes() = default;
  // Made from, assigned and read as a text, as a std::string body would be.
  BodyBytes(std::string_view text) { Append(text); }
  BodyBytes& operator=(std::string_view text) {
    length = 0;
    Append(text);
    return *this;
  }

  std::string_view view() const { return {bytes.get(), length}; }
  operator std::string_view() const { return view(); }
  std::size_t size() const { return length; }
  bool empty() const { return length == 0; }

  // Room for `total` bytes in all, allocated but not filled.
  void Reserve(std::size_t total) {
    if (total <= capacity) return;
    auto larger = std::make_unique_for_overwrite<char[]>(total);
    if (length > 0) std::memcpy(larger.get(), bytes.get(), length);
    bytes = std::move(larger);
    capacity = total;
  }
  // The reserved room behind the body's bytes, which a read fills; Commit(n) makes its first n
  // bytes part of the body.
  boost::asio::mutable_buffer Room() { return {bytes.get() + length, capacity - length}; }
  void Commit(std::size_t n) { length += n; }

  void Append(std::string_view text) {
    if (text.empty()) return;
    if (text.size() > capacity - length) Reserve(std::max(length + text.size(), 2 * capacity));
    std::memcpy(bytes.get() + length, text.data(), text.size());
    length += text.size();
  }

 private:
  std::unique_ptr<char[]> bytes;
  std::size_t length = 0;
  std::size_t capacity = 0;
};

// A request body in BodyBytes. The room for an announced length is taken at once; bytes that
// come through the parser are appended.
struct RequestBody {
  using value_type = BodyBytes;

  static std::uint64_t size(const value_type& body) { return body.size(); }

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(beast_http::header<isRequest, Fields>&, value_type& target) : body(target) {}

    void init(const boost::optional<std::uint64_t>& length, boost::system::error_code& ec) {
      ec = {};
      if (!length) return;
      if (*length > std::numeric_limits<std::size_t>::max()) {
        ec = beast_http::error::buffer_overflow;
        return;
      }
      body.Reserve(static_cast<std::size_t>(*length));
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
      ec = {};
      std::size_t n = 0;
      for (const auto buffer : boost::beast::buffers_range_ref(buffers)) {
        body.Append({static_cast<const char*>(buffer.data()), buffer.size()});
        n += buffer.size();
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
