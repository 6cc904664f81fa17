#include "http/server.h"

#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "logging/logging.h"

namespace http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

struct Server::Core : std::enable_shared_from_this<Server::Core> {
  Core(Handler h, std::size_t budget) : bodyBudget(budget), handler(std::move(h)) {}

  // Takes bytes from the body budget; false when they do not fit.
  bool ReserveBody(std::size_t bytes) {
    std::size_t held = bodyBytesHeld.load(std::memory_order_relaxed);
    do {
      if (bytes > bodyBudget - held) return false;
    } while (!bodyBytesHeld.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
    return true;
  }
  void ReleaseBody(std::size_t bytes) { bodyBytesHeld.fetch_sub(bytes, std::memory_order_relaxed); }

  // Declared before the io_context: sessions that its destruction destroys give their share back.
  const std::size_t bodyBudget;
  std::atomic<std::size_t> bodyBytesHeld{0};

  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  asio::steady_timer retry_timer{ioc};
  Handler handler;

  // Guards `stopped`; completions of deferred answers post to the io_context only while the
  // server has not been stopped.
  std::mutex mutex;
  bool stopped = false;
};

namespace {

constexpr std::size_t kReadBufferBytes = 16 * 1024;

// One connection: reads a request, lets the handler answer it (at once or deferred), writes the
// answer and, on keep-alive connections, reads the next request.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket&& socket, Server::Core& core) : stream_(std::move(socket)), core_(core) {}
  ~Session() { ReleaseBody(); }

  void Start() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->ReadHeader(); });
  }

 private:
  // The completion of a deferred answer. Members are destroyed session first, so the session's
  // socket goes while the io_context that it belongs to still exists.
  struct PendingAnswer {
    std::shared_ptr<Server::Core> core;
    std::shared_ptr<Session> session;

    void operator()() const {
      std::lock_guard lock(core->mutex);
      if (core->stopped) return;
      asio::post(session->stream_.get_executor(), [s = session] { s->Send(); });
    }
  };

  void ReadHeader() {
    // Reads take as much as the buffer has room for (at least 512 bytes): give it room for
    // large bodies. A connection that waits for a deferred answer gives the room back.
    if (buffer_.capacity() < kReadBufferBytes) buffer_.reserve(kReadBufferBytes);
    parser_.emplace();
    parser_->body_limit(kMaxRequestBodyBytes);
    stream_.expires_after(kRequestReadTimeout);
    beast_http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](error_code ec, std::size_t) { self->OnHeader(ec); });
  }

  void OnHeader(error_code ec) {
    if (ec) return OnReadError(ec);
    // The body's share of the budget: its announced length, or the most a chunked body may grow
    // to. It is held until the answer goes out.
    const auto length = parser_->content_length();
    const std::size_t body = length ? static_cast<std::size_t>(*length)
                                    : (parser_->chunked() ? kMaxRequestBodyBytes : 0);
    if (body > 0) {
      if (!core_.ReserveBody(body)) {
        return SendFailure(beast_http::status::service_unavailable, "server busy\n");
      }
      reserved_ = body;
    }
    const auto& header = parser_->get();
    if (beast::iequals(header[beast_http::field::expect], "100-continue") && !parser_->is_done()) {
      continue_.emplace(beast_http::status::continue_, header.version());
      beast_http::async_write(stream_, *continue_,
                              [self = shared_from_this()](error_code wec, std::size_t) {
                                self->continue_.reset();
                                if (wec) return self->Close();
                                self->ReadBody();
                              });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    beast_http::async_read(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](error_code ec, std::size_t) { self->OnRequest(ec); });
  }

  void OnReadError(error_code ec) {
    if (ec == beast_http::error::body_limit) {
      return SendFailure(beast_http::status::payload_too_large, "request body too large\n");
    }
    if (ec == beast_http::error::header_limit) {
      return SendFailure(beast_http::status::request_header_fields_too_large,
                         "request header too large\n");
    }
    if (ec.category() == make_error_code(beast_http::error::end_of_stream).category() &&
        ec != beast_http::error::end_of_stream && ec != beast_http::error::partial_message) {
      return SendFailure(beast_http::status::bad_request, "bad request\n");
    }
    Close();  // end of stream, time-out or a broken connection
  }

  // Answers a request that could not be read and closes the connection afterwards.
  void SendFailure(beast_http::status status, std::string_view body) {
    response_ = Response();
    response_.version(11);
    response_.result(status);
    response_.set(beast_http::field::content_type, "text/plain; charset=utf-8");
    response_.set(beast_http::field::connection, "close");
    response_.keep_alive(false);
    response_.body().assign(body);
    head_request_ = false;
    Send();
  }

  void OnRequest(error_code ec) {
    if (ec) return OnReadError(ec);
    stream_.expires_never();  // a deferred answer may wait without limit
    request_ = parser_->release();
    parser_.reset();
    head_request_ = request_.method() == beast_http::verb::head;

    response_ = Response();
    response_.version(request_.version());
    response_.result(beast_http::status::ok);
    response_.keep_alive(request_.keep_alive());

    ResponseWriter w(response_, [this]() -> Completion {
      return PendingAnswer{core_.shared_from_this(), shared_from_this()};
    });
    core_.handler(w, request_);
    request_ = Request();
    if (!w.deferred()) return Send();
    // The request is not needed any more; a waiting connection keeps only a few small objects.
    buffer_.shrink_to_fit();
  }

  void Send() {
    // The request and its message are gone by now: give the body's share back before the answer
    // goes out, so that a client that sends again at once finds it free.
    ReleaseBody();
    response_.prepare_payload();
    if (head_request_) response_.body().clear();  // the header keeps the length of the body
    stream_.expires_after(kRequestReadTimeout);
    beast_http::async_write(
        stream_, response_,
        [self = shared_from_this()](error_code ec, std::size_t) { self->OnWritten(ec); });
  }

  void OnWritten(error_code ec) {
    if (ec || !response_.keep_alive()) return Close();
    response_ = Response();
    ReadHeader();
  }

  void ReleaseBody() {
    if (reserved_ == 0) return;
    core_.ReleaseBody(reserved_);
    reserved_ = 0;
  }

  void Close() {
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.close();
  }

  beast::tcp_stream stream_;
  Server::Core& core_;
  beast::flat_buffer buffer_;
  std::optional<beast_http::request_parser<beast_http::string_body>> parser_;
  std::optional<beast_http::response<beast_http::empty_body>> continue_;
  Request request_;
  Response response_;
  bool head_request_ = false;
  std::size_t reserved_ = 0;  // taken from the body budget for the current request
};

void Accept(Server::Core* core) {
  core->acceptor.async_accept(
      asio::make_strand(core->ioc), [core](error_code ec, tcp::socket socket) {
        if (!core->acceptor.is_open() || ec == asio::error::operation_aborted) return;
        if (ec) {
          // For example out of file descriptors: pause, then accept again.
          logging::WithError(support::Error(ec.message()))
              .Error("http server failed to accept a connection, retrying");
          core->retry_timer.expires_after(kAcceptRetryPause);
          core->retry_timer.async_wait([core](error_code wec) {
            if (!wec) Accept(core);
          });
          return;
        }
        std::make_shared<Session>(std::move(socket), *core)->Start();
        Accept(core);
      });
}

}  // namespace

Server::Server(Handler handler, std::size_t bodyBudgetBytes)
    : core_(std::make_shared<Core>(std::move(handler), bodyBudgetBytes)) {}

Server::~Server() { Stop(); }

support::Error Server::Listen(int64_t port) {
  if (port < 0 || port > 65535) return support::Error::Format("listen: invalid port {}", port);
  const auto p = static_cast<unsigned short>(port);
  auto fail = [&](const error_code& ec) {
    error_code ignored;
    core_->acceptor.close(ignored);
    return support::Error::Format("listen on port {}: {}", port, ec.message());
  };

  error_code ec;
  tcp::acceptor& acceptor = core_->acceptor;
  // Dual-stack first (IPv6 "::" that also takes IPv4), IPv4 0.0.0.0 where IPv6 is missing.
  tcp::endpoint endpoint(asio::ip::address_v6::any(), p);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::ip::v6_only(false), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (ec && ec != asio::error::address_in_use) {
    error_code ignored;
    acceptor.close(ignored);
    endpoint = tcp::endpoint(asio::ip::address_v4::any(), p);
    ec.clear();
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
  }
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(ec);
  Accept(core_.get());
  return support::Error();
}

uint16_t Server::Port() const {
  error_code ec;
  const auto endpoint = core_->acceptor.local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

void Server::Run(int threads) {
  std::vector<std::thread> helpers;
  for (int i = 1; i < threads; ++i) helpers.emplace_back([core = core_] { core->ioc.run(); });
  core_->ioc.run();
  for (auto& t : helpers) t.join();
}

void Server::Start(int threads) {
  for (int i = 0; i < threads; ++i) threads_.emplace_back([core = core_] { core->ioc.run(); });
}

void Server::Stop() {
  {
    std::lock_guard lock(core_->mutex);
    if (core_->stopped) return;
    core_->stopped = true;
  }
  core_->ioc.stop();
  for (auto& t : threads_) t.join();
  threads_.clear();
  error_code ignored;
  core_->acceptor.close(ignored);
  core_->retry_timer.cancel();
}

}  // namespace http
