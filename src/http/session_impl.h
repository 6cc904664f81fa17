#pragma once
// The session of one connection as a template over its stream: tcp::socket for plain HTTP (in
// session.cpp) and ssl::stream<tcp::socket> for TLS (in the TLS module, tls_session.cpp, which
// alone links OpenSSL). Private to the HTTP server and the TLS module.
#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "http/session.h"
#include "logging/logging.h"

namespace boost::asio::ssl {
class context;
}

namespace http::session_detail {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// Reading a request stops here when its body no longer fits the budget.
inline constexpr auto kBudgetFull = asio::error::no_buffer_space;

// Asio's operations awaited as they are (no coroutine frame of their own), with their error code.
inline constexpr auto kAwaitable = asio::as_tuple(asio::deferred);

// A field value split at its commas, blanks (space and tab) around each element dropped; empty
// elements are skipped, as lists in HTTP allow.
template <typename F>
inline void ForEachListElement(std::string_view value, F&& element) {
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (!item.empty()) element(item);
  }
}

// A Host value: a host name or IP literal and an optional port, nothing else (no blanks, no
// user part, no path).
inline bool ValidHost(std::string_view host) {
  for (const char c : host) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') ||
                         std::string_view("-._~!$&'()*+,;=:%[]").find(c) != std::string_view::npos;
    if (!allowed) return false;
  }
  return true;
}

// Checks how the request's body is framed and whom it is for, before the body is read: a body is
// framed by Content-Length or by one chunked coding, never both, and an HTTP/1.1 request names
// exactly one valid Host. Anything else could make this server and a proxy in front of it read
// different requests from the same bytes, so it is refused (400) and the connection closed.
inline error_code CheckFraming(const beast_http::request_header<>& header) {
  bool transferEncoding = false;
  bool contentLength = false;
  std::size_t codings = 0;
  bool onlyChunked = true;
  std::size_t hosts = 0;
  bool hostValid = true;
  for (const auto& field : header) {
    switch (field.name()) {
      case beast_http::field::transfer_encoding:
        transferEncoding = true;
        ForEachListElement(field.value(), [&](std::string_view coding) {
          ++codings;
          onlyChunked = onlyChunked && beast::iequals(coding, "chunked");
        });
        break;
      case beast_http::field::content_length:
        contentLength = true;
        break;
      case beast_http::field::host:
        ++hosts;
        hostValid = hostValid && ValidHost(field.value());
        break;
      default:
        break;
    }
  }
  if (transferEncoding && (contentLength || codings != 1 || !onlyChunked)) {
    return beast_http::error::bad_transfer_encoding;
  }
  // HTTP/1.0 requests may leave Host out.
  if (hosts > 1 || !hostValid || (hosts == 0 && header.version() >= 11)) {
    return beast_http::error::bad_field;
  }
  return {};
}

// The target a server routes by: an absolute-form target ("http://unit/livez?x") becomes its
// path and query ("/livez?x"); other targets are kept.
inline std::optional<std::string> OriginForm(std::string_view target) {
  std::size_t schemeLength = 0;
  if (target.size() >= 7 && beast::iequals(target.substr(0, 7), "http://")) schemeLength = 7;
  if (target.size() >= 8 && beast::iequals(target.substr(0, 8), "https://")) schemeLength = 8;
  if (schemeLength == 0) return std::nullopt;
  const std::size_t pathStart = target.find_first_of("/?", schemeLength);
  if (pathStart == std::string_view::npos) return std::string("/");
  std::string path(target.substr(pathStart));
  if (path.front() == '?') path.insert(path.begin(), '/');
  return path;
}

// An answer as it goes on the wire: status line, fields, the blank line and the body, in one
// piece (one write, and under TLS one record). Beast's serializer would write the same bytes,
// through buffer sequences whose generic steps cost more than a small answer itself
// (docs/design.md).
inline std::string WireText(const Response& response) {
  std::string text;
  text.reserve(160 + response.body().size());
  text.append("HTTP/");
  text.push_back(static_cast<char>('0' + response.version() / 10));
  text.push_back('.');
  text.push_back(static_cast<char>('0' + response.version() % 10));
  text.push_back(' ');
  text.append(std::to_string(response.result_int()));
  text.push_back(' ');
  text.append(response.reason());
  text.append("\r\n");
  for (const auto& field : response) {
    text.append(field.name_string());
    text.append(": ");
    text.append(field.value());
    text.append("\r\n");
  }
  text.append("\r\n");
  text.append(response.body());
  return text;
}

// One connection on a plain TCP socket or on TLS over it: the same steps on either, TLS adding
// the handshake in front.
template <typename Stream>
class Session final : public std::enable_shared_from_this<Session<Stream>>,
                      public IdleLink,
                      private Exchange {
  static constexpr bool kTls = !std::is_same_v<Stream, tcp::socket>;

 public:
  // settings: the TLS settings (and context) a TLS connection was accepted with, kept for the
  // connection's life (nullptr for plain).
  Session(Stream&& connection, SessionContext& context, std::shared_ptr<const ServerTls> settings)
      : tls(std::move(settings)),
        stream(std::move(connection)),
        timer(stream.get_executor()),
        context(context) {
    context.listener->SessionBegins();
  }
  ~Session() {
    baseBytes = 0;
    Account(0);
    EndSlot();
  }

  // Charges the connection's own memory; false (close it at once) when the budget is full.
  bool Open() {
    if (!kTls) return true;
    if (!context.budget.Reserve(kTlsSessionBytes)) return false;
    baseBytes = kTlsSessionBytes;
    reserved = kTlsSessionBytes;
    return true;
  }

  // Serves requests until the connection closes. An exception from the session's own steps (out
  // of memory above all) answers the request with 503 or 500 where that is still possible, else
  // closes the connection. `self` (this session) keeps it alive for as long as it serves.
  asio::awaitable<void> Serve([[maybe_unused]] std::shared_ptr<Session> self) {
    if constexpr (kTls) {
      if (!co_await Handshake()) {
        Close();
        co_return;
      }
    }
    for (bool more = true; more;) {
      std::optional<beast_http::status> failure;
      try {
        // Until a whole request header has arrived, the connection holds its read buffer alone:
        // a connection that is idle or sends its header slowly has no parser and no request yet,
        // and a header is parsed (and refused when malformed) once its end has arrived. The wait
        // is written out here rather than as a step of its own, which would hold a coroutine
        // frame while it waits. It ends when the connection does: closed by the client, timed
        // out, or closed to make room for another.
        if (buffer.capacity() < kInitialReadBufferBytes) buffer.reserve(kInitialReadBufferBytes);
        SetDeadline(context.limits.requestTimeout);
        context.listener->WaitsForRequest(*this);
        error_code ec;
        for (std::size_t searched = 0; !ec && !HeaderArrived(searched);) {
          auto [readError, read] = co_await stream.async_read_some(
              buffer.prepare(beast::read_size(buffer, kMaxReadBufferBytes)), kAwaitable);
          buffer.commit(read);
          ec = readError;
        }
        unlink();
        if (ec) break;
        more = co_await ServeOne();
      } catch (const std::bad_alloc&) {
        failure = beast_http::status::service_unavailable;
      } catch (const std::exception& e) {
        logging::WithError(support::Error(e.what())).Error("http server failed to serve a request");
        failure = beast_http::status::internal_server_error;
      }
      if (!failure) continue;
      if (writing) break;  // the answer is on its way already
      try {
        co_await Refuse(*failure, *failure == beast_http::status::service_unavailable
                                      ? "server busy\n"
                                      : "internal server error\n");
      } catch (const std::exception&) {
        // No answer then: the connection closes.
      }
      break;
    }
    Close();
  }

  tcp::socket::executor_type Executor() { return stream.get_executor(); }

  void Evict() override {
    error_code ignored;
    Socket().close(ignored);
    EndSlot();
  }

 private:
  tcp::socket& Socket() { return beast::get_lowest_layer(stream); }

  // The TLS handshake, within the handshake deadline; the connection may be closed to make room
  // meanwhile, as one that waits for a request. A refused handshake is audited. Defined for the
  // TLS stream only, in the TLS module (tls_session.cpp).
  asio::awaitable<bool> Handshake();

  // The peer, its address read when first asked for.
  const Peer& Sender() override {
    if (peer.address.empty()) {
      error_code ec;
      const tcp::endpoint remote = Socket().remote_endpoint(ec);
      if (ec) {
        peer.address = "unknown";
      } else {
        asio::ip::address address = remote.address();
        if (address.is_v6() && address.to_v6().is_v4_mapped()) {
          address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
        }
        peer.address = address.is_v6()
                           ? "[" + address.to_string() + "]:" + std::to_string(remote.port())
                           : address.to_string() + ":" + std::to_string(remote.port());
      }
    }
    return peer;
  }

  // Whether the read buffer holds a whole request header, or as many bytes as a header may have
  // (the parser then refuses it). `searched`: the bytes already known to hold no header's end.
  bool HeaderArrived(std::size_t& searched) const {
    const std::string_view waiting(static_cast<const char*>(buffer.data().data()), buffer.size());
    if (waiting.size() >= kMaxHeaderBytes) return true;
    if (waiting.find("\r\n\r\n", searched) != std::string_view::npos) return true;
    searched = waiting.size() < 3 ? 0 : waiting.size() - 3;
    return false;
  }

  // One exchange: true when the connection goes on to the next request.
  asio::awaitable<bool> ServeOne() {
    Request request;
    const error_code ec = co_await ReadRequest(request);
    if (ec == beast_http::error::body_limit) {
      co_return co_await Refuse(beast_http::status::payload_too_large, "request body too large\n");
    }
    if (ec == beast_http::error::header_limit) {
      co_return co_await Refuse(beast_http::status::request_header_fields_too_large,
                                "request header too large\n");
    }
    if (ec == kBudgetFull) {
      co_return co_await Refuse(beast_http::status::service_unavailable, "server busy\n");
    }
    if (ec.category() == make_error_code(beast_http::error::end_of_stream).category() &&
        ec != beast_http::error::end_of_stream && ec != beast_http::error::partial_message) {
      co_return co_await Refuse(beast_http::status::bad_request, "bad request\n");
    }
    if (ec) co_return false;  // end of stream, time-out or a broken connection
    co_return co_await Answer(co_await Handle(std::move(request)));
  }

  // Reads the next request: its header, then its body, charged against the budget as its bytes
  // arrive. An error says why there is none: a refusal (body_limit, header_limit, a malformed
  // request, kBudgetFull) or a connection that ended.
  asio::awaitable<error_code> ReadRequest(Request& request) {
    beast_http::request_parser<RequestBody> parser;
    parser.header_limit(kMaxHeaderBytes);
    parser.body_limit(kMaxRequestBodyBytes);
    // The header is in the buffer (Serve waited for it): it is parsed where it lies, and so are
    // the body's bytes that came with it, without an operation of their own.
    error_code ec;
    std::size_t headerBytes = parser.put(buffer.data(), ec);
    buffer.consume(headerBytes);
    if (ec == beast_http::error::need_more) {
      // Only a header that reached the limit without ending comes here: Beast reads on until it
      // refuses it.
      std::size_t more = 0;
      std::tie(ec, more) =
          co_await beast_http::async_read_header(stream, buffer, parser, kAwaitable);
      headerBytes += more;
    }
    if (ec) co_return ec;
    if (const error_code refused = CheckFraming(parser.get()); refused) co_return refused;
    if (auto path = OriginForm(parser.get().target())) parser.get().target(*path);
    if (beast::iequals(parser.get()[beast_http::field::expect], "100-continue") &&
        !parser.is_done()) {
      beast_http::response<beast_http::empty_body> interim(beast_http::status::continue_,
                                                           parser.get().version());
      std::tie(ec, std::ignore) = co_await beast_http::async_write(stream, interim, kAwaitable);
      if (ec) co_return ec;
    }
    // The last read filled the buffer: the body streams in. A header read that filled the buffer
    // counts too: the body follows right behind the header.
    bool filled = headerBytes + buffer.size() >= buffer.capacity();
    parser.eager(true);  // what is in the buffer is parsed in one go
    if (!parser.is_done() && buffer.size() > 0) {
      buffer.consume(parser.put(buffer.data(), ec));
      if (ec == beast_http::error::need_more) ec = {};
      if (ec) co_return ec;
    }
    if (parser.is_done()) {
      // The whole body came with the header.
    } else if (parser.content_length()) {
      // The rest of a body of announced length is read straight into its place, at most
      // kMaxReadBufferBytes a read, each charged before it is read.
      BodyBytes& body = parser.get().body();
      const auto length = static_cast<std::size_t>(*parser.content_length());
      body.Reserve(length);  // done already when the parser began the body
      while (body.size() < length) {
        const std::size_t piece = std::min(length - body.size(), kMaxReadBufferBytes);
        if (!Account(body.size() + piece)) co_return kBudgetFull;
        std::size_t read = 0;
        std::tie(ec, read) =
            co_await stream.async_read_some(asio::buffer(body.Room().data(), piece), kAwaitable);
        body.Commit(read);
        if (ec) co_return ec;
      }
    } else {
      // A chunked body goes through the parser and the read buffer. A read that filled the
      // buffer makes it eight times larger, up to kMaxReadBufferBytes: a body that streams in is
      // read in large pieces, while a trickle keeps the small buffer.
      while (!parser.is_done()) {
        std::size_t capacity = buffer.capacity();
        if (filled && capacity < kMaxReadBufferBytes) {
          capacity = std::min(8 * capacity, kMaxReadBufferBytes);
          filled = false;  // once for each read that filled it
        }
        if (!Account(parser.get().body().size() + ExtraBuffer(capacity))) co_return kBudgetFull;
        if (capacity > buffer.capacity()) buffer.reserve(capacity);
        const std::size_t waiting = buffer.size();
        const std::size_t room = buffer.capacity() - waiting;
        std::size_t parsed = 0;
        std::tie(ec, parsed) =
            co_await beast_http::async_read_some(stream, buffer, parser, kAwaitable);
        if (ec) co_return ec;
        // Bytes already in the buffer are parsed without a read.
        const std::size_t arrived = parsed + buffer.size() - waiting;
        if (arrived > 0) filled = arrived >= room;
      }
    }
    if (!Account(parser.get().body().size() + ExtraBuffer(buffer.capacity()))) {
      co_return kBudgetFull;
    }
    request = parser.release();
    co_return ec;
  }

  // Runs the handler. An exception from it answers with 503 (out of memory) or 500.
  asio::awaitable<Response> Handle(Request request) {
    const unsigned version = request.version();
    const bool keepAlive = request.keep_alive();
    headRequest = request.method() == beast_http::verb::head;
    ClearDeadline();  // an answer may wait without limit
    std::optional<Response> response;
    try {
      response.emplace(co_await context.handler(std::move(request), *this));
    } catch (const std::bad_alloc&) {
      response.emplace(Busy());
    } catch (const std::exception& e) {
      logging::WithError(support::Error(e.what())).Error("http server failed to serve a request");
      response.emplace(
          Failure(beast_http::status::internal_server_error, "internal server error\n", true));
    }
    // A new answer keeps the connection alive: it closes when the request or the handler says so.
    const bool keep = keepAlive && response->keep_alive();
    response->version(version);
    response->keep_alive(keep);
    co_return std::move(*response);
  }

  // The request waits for its answer holding `bytes`: while its body and read buffer still
  // exist too, the sum must fit; from now on `bytes` alone is charged (the handler drops the
  // body).
  bool Hold(std::size_t bytes) override {
    if (!Account(reserved + bytes)) return false;
    buffer.shrink_to_fit();
    Account(bytes);
    return true;
  }

  static Response Failure(beast_http::status status, const char* body, bool keepAlive) {
    Response response;
    response.result(status);
    response.set(beast_http::field::content_type, "text/plain; charset=utf-8");
    response.keep_alive(keepAlive);
    response.body().assign(body);
    return response;
  }

  // Answers a request that could not be read (or served) and closes the connection afterwards.
  asio::awaitable<bool> Refuse(beast_http::status status, const char* body) {
    headRequest = false;
    co_return co_await Answer(Failure(status, body, false));
  }

  // Writes the answer: true when the connection goes on to the next request. An answer that
  // closes the connection lingers.
  asio::awaitable<bool> Answer(Response response) {
    // The request and its message are gone by now: give their share back before the answer goes
    // out, so that a client that sends again at once finds it free.
    Account(0);
    response.prepare_payload();
    response.set(beast_http::field::date, context.date.At(std::chrono::system_clock::now()));
    if (headRequest) response.body().clear();  // the header keeps the length of the body
    SetDeadline(context.limits.requestTimeout);
    writing = true;
    const std::string wire = WireText(response);
    const auto [ec, written] = co_await asio::async_write(stream, asio::buffer(wire), kAwaitable);
    writing = false;
    if (ec) co_return false;
    if (response.keep_alive()) {
      if (buffer.capacity() > kInitialReadBufferBytes) buffer.shrink_to_fit();
      co_return true;
    }
    co_await Linger();
    co_return false;
  }

  // Closes gracefully: no more sending, then what the client still sends is read and dropped
  // until it closes its side or the linger time has passed.
  asio::awaitable<void> Linger() {
    error_code ec;
    // Under TLS too the raw connection is shut and drained: no close_notify is awaited.
    Socket().shutdown(tcp::socket::shutdown_send, ec);
    SetDeadline(context.limits.lingerTime);
    buffer.clear();
    const std::size_t room = std::max(buffer.capacity(), kInitialReadBufferBytes);
    while (!ec) {
      std::tie(ec, std::ignore) =
          co_await Socket().async_read_some(buffer.prepare(room), kAwaitable);
    }
  }

  // The part of a read buffer of this capacity beyond what every connection has.
  static std::size_t ExtraBuffer(std::size_t capacity) {
    return capacity > kInitialReadBufferBytes ? capacity - kInitialReadBufferBytes : 0;
  }

  // Gives the connection's place back (once): it no longer counts against the cap.
  void EndSlot() {
    if (!slotHeld) return;
    slotHeld = false;
    context.listener->SessionEnded();
  }

  // Charges the budget with `bytes` in place of what this session held so far; false (and
  // nothing changed) when the increase does not fit.
  bool Account(std::size_t bytes) {
    bytes += baseBytes;
    if (bytes > reserved) {
      if (!context.budget.Reserve(bytes - reserved)) return false;
    } else if (bytes < reserved) {
      context.budget.Release(reserved - bytes);
    }
    reserved = bytes;
    return true;
  }

  void Close() {
    error_code ignored;
    Socket().shutdown(tcp::socket::shutdown_send, ignored);
    Socket().close(ignored);
    timer.cancel();
  }

  // Every step of a connection (reading a request, writing the answer, lingering) has a
  // deadline; at the deadline the connection is closed, which ends the step in progress. One timer
  // serves all steps and is moved only when a deadline comes earlier than where it stands: a later
  // deadline is found when the timer goes off and the timer set again. Requests that follow each
  // other on a connection therefore do not touch the timer at all.
  using Clock = std::chrono::steady_clock;

  void SetDeadline(Clock::duration after) {
    deadline = Clock::now() + after;
    if (!timerArmed || timer.expiry() > deadline) ArmTimer();
  }

  void ClearDeadline() { deadline = Clock::time_point::max(); }

  void ArmTimer() {
    timerArmed = true;
    timer.expires_at(deadline);
    // Held weakly: the timer must not keep a closed connection alive.
    timer.async_wait([weak = this->weak_from_this()](error_code ec) {
      if (ec == asio::error::operation_aborted) return;  // set again or closed
      if (auto self = weak.lock()) self->OnTimer();
    });
  }

  void OnTimer() {
    timerArmed = false;
    if (deadline == Clock::time_point::max()) return;
    if (Clock::now() < deadline) return ArmTimer();
    // Closed, not only cancelled: a step that completed just before is followed by one that
    // fails at once, not by one without a deadline.
    timedOut = true;
    error_code ignored;
    Socket().close(ignored);
  }

  // Before the stream, so that the context goes only after the connection's TLS state: a reload
  // may have left this connection its last holder.
  std::shared_ptr<const ServerTls> tls;
  Stream stream;
  asio::steady_timer timer;
  Clock::time_point deadline = Clock::time_point::max();
  SessionContext& context;
  beast::flat_buffer buffer;
  std::size_t reserved = 0;   // taken from the budget by this session
  std::size_t baseBytes = 0;  // of reserved: the connection's own memory
  Peer peer;
  // Side by side: every connection holds them while it waits.
  bool timerArmed = false;
  bool headRequest = false;
  bool writing = false;
  bool timedOut = false;
  bool slotHeld = true;  // counted by the listener
};

// Serves a connection on its own coroutine until it closes; a session that does not fit the
// budget is closed at once.
template <typename Stream>
void Spawn(Stream stream, SessionContext& context, std::shared_ptr<const ServerTls> tls) {
  auto session = std::make_shared<Session<Stream>>(std::move(stream), context, std::move(tls));
  if (!session->Open()) return;
  asio::co_spawn(session->Executor(), session->Serve(session), asio::detached);
}

}  // namespace http::session_detail
