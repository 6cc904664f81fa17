#pragma once
// An asynchronous HTTP/1.1 client for one task: PUTs JSON bodies to one URL over a kept-alive
// connection, each request bounded by an overall timeout. Everything runs on the executor given
// to the constructor (the io_context's one thread); no call blocks that thread. The same client
// over TLS is made by the TLS module (trust::ClientTls::newClient).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "hal_generic/put_client.h"
#include "hal_generic/url.h"
#include "support/error.h"

namespace hal_generic {

class HttpClient : public PutClient {
 public:
  // url must be a parsed "http" URL. authorization is the Authorization header's value (see
  // Authorization); empty: none is sent. timeout bounds each Put, from the start of the
  // connection set-up (name resolution included) until the answer has been read. The
  // connection, its timers and the name resolution use executor; the client must be used and
  // destroyed on its thread.
  HttpClient(boost::asio::any_io_executor executor, const Url& url,
             std::chrono::milliseconds timeout, const std::string& authorization = {});
  ~HttpClient() override;
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // See PutClient. The connection is kept for the next call unless the answer or a failure ends
  // it. A kept connection that turns out to be closed by the server before any byte of the
  // answer arrived is replaced once, within the same timeout.
  boost::asio::awaitable<support::Result<int>> Put(std::string_view body) override;

  // Answer bodies up to this size are read and dropped; a longer one ends the connection.
  static constexpr std::size_t kMaxDrainedBody = std::size_t{4} * 1024 * 1024;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl;
};

// The Authorization header for url: "Bearer <token>" when a token is given, else basic
// authorization from the URL's user information, else empty (none).
std::string Authorization(const Url& url, const std::string& bearerToken);

// Standard base64 with padding.
std::string Base64(std::string_view data);

}  // namespace hal_generic
