/*
 * Sends PUT requests over plain TCP and builds the Authorization value for them. HttpClient
 * forwards to ClientCore, which runs the exchange and uses PlainTransport for the socket and its
 * closing. Authorization is computed beforehand and passed to the constructor, which writes it
 * into the header that all requests share.
 */
#include "hal_generic/http_client.h"

#include <utility>

#include "hal_generic/http_client_impl.h"

namespace hal_generic {

namespace {

namespace asio = boost::asio;
using detail::error_code;
using detail::tcp;

// Plain TCP: the socket is the stream, and there is no handshake.
class PlainTransport {
 public:
  explicit PlainTransport(const asio::any_io_executor& executor) : socket(executor) {}
  tcp::socket& Socket() { return socket; }
  tcp::socket& Stream() { return socket; }
  static asio::awaitable<error_code> Handshake() { co_return error_code(); }
  void Close() {
    // The overload with an error code does not throw, which matters because Put also closes from
    // its exception handler.
    error_code ignored;
    socket.close(ignored);
  }
  static std::string Describe(const error_code& ec, detail::Stage) { return ec.message(); }

 private:
  tcp::socket socket;
};

}  // namespace

// Both headers spell out the limit; changing only one stops the build here.
static_assert(HttpClient::kMaxDrainedBody == detail::kMaxDrainedBody);

std::string Base64(std::string_view data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // Without the cast to unsigned char, a negative char would spread its sign bits over the other
    // bytes.
    const std::uint32_t v = static_cast<std::uint32_t>(static_cast<unsigned char>(data[i])) << 16 |
                            static_cast<std::uint32_t>(static_cast<unsigned char>(data[i + 1]))
                                << 8 |
                            static_cast<unsigned char>(data[i + 2]);
    out.push_back(kAlphabet[v >> 18 & 63]);
    out.push_back(kAlphabet[v >> 12 & 63]);
    out.push_back(kAlphabet[v >> 6 & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  // One or two bytes remain: "M" (0x4D) gives indexes 19 and 16, hence "TQ==".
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

std::string Authorization(const Url& url, const std::string& bearerToken) {
  if (!bearerToken.empty()) return "Bearer " + bearerToken;
  // The flag decides, not the texts: an empty user and password still give "Basic Og==".
  if (url.hasUserInfo) return "Basic " + Base64(url.user + ":" + url.password);
  return {};
}

struct HttpClient::Impl : detail::ClientCore<PlainTransport> {
  using ClientCore::ClientCore;
};

HttpClient::HttpClient(asio::any_io_executor executor, const Url& url,
                       std::chrono::milliseconds timeout, const std::string& authorization)
    : impl(std::make_unique<Impl>(std::move(executor), url, timeout, authorization)) {}

// Defined where Impl is complete, as unique_ptr needs to delete it.
HttpClient::~HttpClient() = default;

// One call at a time: the core keeps the request and parser in members that a second Put would
// overwrite.
asio::awaitable<support::Result<int>> HttpClient::Put(std::string_view body) {
  return impl->Put(body);
}

}  // namespace hal_generic
