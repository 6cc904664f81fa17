#pragma once
// An asynchronous HTTP/1.1 client for one task: PUTs JSON bodies to one URL over a kept-alive
// connection, each request bounded by an overall timeout. Everything runs on the executor given
// to the constructor (the io_context's one thread); no call blocks that thread.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "hal_generic/url.h"
#include "support/error.h"

namespace hal_generic {

class HttpClient {
 public:
  // url must be a parsed "http" URL. Its user information, if any, is sent as basic
  // authorization. timeout bounds each Put, from the start of the connection set-up (name
  // resolution included) until the answer has been read. The connection, its timers and the name
  // resolution use executor; the client must be used and destroyed on its thread.
  HttpClient(boost::asio::any_io_executor executor, const Url& url,
             std::chrono::milliseconds timeout);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // PUTs body with "Content-Type: application/json". Completes with the answer's status (any
  // status is an answer), or an error whose text names the reason ("connection refused", "timed
  // out after 1000 ms", ...) without the URL. The connection is kept for the next call unless
  // the answer or a failure ends it. A kept connection that turns out to be closed by the server
  // before any byte of the answer arrived is replaced once, within the same timeout.
  //
  // body is sent from the caller's memory: it must stay alive and unchanged until the co_await
  // has completed. One Put at a time: the next starts after the previous one has completed.
  boost::asio::awaitable<support::Result<int>> Put(std::string_view body);

  // Answer bodies up to this size are read and dropped; a longer one ends the connection.
  static constexpr std::size_t kMaxDrainedBody = std::size_t{4} * 1024 * 1024;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl;
};

// Standard base64 with padding.
std::string Base64(std::string_view data);

}  // namespace hal_generic
