#pragma once
// What a route handler sees of one HTTP exchange: the request (header and whole body) and a
// ResponseWriter that collects the answer. The server sends the answer when the handler returns,
// unless the handler took it over with Defer() to finish it later from any thread.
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
#include <utility>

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
using Response = beast_http::response<beast_http::string_body>;
using Fields = beast_http::fields;

// Sends a deferred answer. Call it at most once, from any thread.
using Completion = std::function<void()>;

// Makes the response the answer of a request that the server has no room for, or whose work
// could not be handed on: 503 "server busy", connection closed.
inline void AnswerBusy(Response& response) {
  response.set(beast_http::field::content_type, "text/plain; charset=utf-8");
  response.keep_alive(false);
  response.result(beast_http::status::service_unavailable);
  response.body() = "server busy\n";
}

class ResponseWriter {
 public:
  // defer makes the completion of a deferred answer; it is called at most once. hold charges
  // the server's memory budget (see Hold); without it every Hold succeeds.
  ResponseWriter(Response& response, std::function<Completion()> defer,
                 std::function<bool(std::size_t)> hold = {})
      : answer(response), makeCompletion(std::move(defer)), chargeBudget(std::move(hold)) {}
  ResponseWriter(const ResponseWriter&) = delete;
  ResponseWriter& operator=(const ResponseWriter&) = delete;

  // The header fields of the answer; changes after WriteHeader still reach the answer.
  Fields& Header() { return answer.base(); }

  // Sets the status code; only the first call counts. Without a call the answer is 200.
  void WriteHeader(unsigned status) {
    if (statusWritten) return;
    statusWritten = true;
    answer.result(status);
  }

  // Appends to the body (setting status 200 when no status was written yet).
  void Write(std::string_view data) {
    WriteHeader(200);
    answer.body().append(data);
  }

  // Takes the answer over: the server sends it only when the returned completion runs. Until
  // then the handler (or whoever holds the completion) may still change the answer.
  Completion Defer() {
    isDeferred = true;
    return makeCompletion();
  }

  // Says how much memory the request holds from now on (e.g. its decoded message while its
  // answer is deferred), in place of its body: false when that does not fit the server's
  // budget; the handler then answers with Busy().
  bool Hold(std::size_t bytes) { return !chargeBudget || chargeBudget(bytes); }

  // The answer of a request the server has no room for: 503 "server busy", connection closed.
  void Busy() {
    statusWritten = true;
    AnswerBusy(answer);
  }

  bool deferred() const { return isDeferred; }
  Response& response() { return answer; }

 private:
  Response& answer;
  std::function<Completion()> makeCompletion;
  std::function<bool(std::size_t)> chargeBudget;
  bool statusWritten = false;
  bool isDeferred = false;
};

using Handler = std::function<void(ResponseWriter& w, const Request& r)>;

}  // namespace http
