#include "http/server.h"

#include <sys/resource.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/intrusive/list.hpp>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>

#include "logging/logging.h"

namespace http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace intrusive = boost::intrusive;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

constexpr std::size_t kBodyReadBufferBytes = 64 * 1024;

// A session's place in the list of sessions that wait for a request header.
struct IdleLink : intrusive::list_base_hook<intrusive::link_mode<intrusive::auto_unlink>> {
  virtual void Evict() = 0;  // closes the connection to make room for a new one

 protected:
  ~IdleLink() = default;
};

using IdleList = intrusive::list<IdleLink, intrusive::constant_time_size<false>>;

}  // namespace

struct Server::Core : std::enable_shared_from_this<Server::Core> {
  Core(asio::io_context* external, Handler h, ServerLimits l)
      : limits(l),
        owned(external ? nullptr : std::make_unique<asio::io_context>(1)),
        ioc(external ? *external : *owned),
        handler(std::move(h)) {
    if (owned) work.emplace(ioc.get_executor());
  }

  // Takes bytes from the budget; false when they do not fit.
  bool Reserve(std::size_t bytes) {
    std::size_t held = budgetHeld.load(std::memory_order_relaxed);
    do {
      if (bytes > limits.bodyBudgetBytes - held) return false;
    } while (!budgetHeld.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
    return true;
  }
  void Release(std::size_t bytes) { budgetHeld.fetch_sub(bytes, std::memory_order_relaxed); }

  void Accept();
  void OnAccepted(tcp::socket socket);
  void StartSession(tcp::socket socket);
  // Accepting stops at the cap while no connection waits for a request header; the connection
  // accepted last waits (parked) until a place is free.
  void Pause() {
    acceptPaused = true;
    if (sessions.load(std::memory_order_relaxed) < limits.maxConnections &&
        acceptPaused.exchange(false)) {
      Resume();
    }
  }
  // Closes the connection that has waited longest for a request header.
  void MakeRoom() {
    if (idle.empty()) return;
    IdleLink& oldest = idle.front();
    oldest.unlink();
    oldest.Evict();
  }
  void Resume() {
    if (parked) {
      tcp::socket socket = std::move(*parked);
      parked.reset();
      StartSession(std::move(socket));
    }
    Accept();
  }
  // A session has closed (any thread): resumes accepting when the cap had stopped it.
  void SessionEnded() {
    const std::size_t left = sessions.fetch_sub(1, std::memory_order_relaxed) - 1;
    if (left < limits.maxConnections && acceptPaused.exchange(false)) {
      // A weak reference: the posted work must not keep the Core (which owns the io_context)
      // alive from inside it.
      asio::post(ioc, [weak = weak_from_this()] {
        if (auto core = weak.lock()) core->Resume();
      });
    }
  }

  // Where a session reads the bytes of a body that are waiting in its socket (io_context thread
  // only; nothing stays in it between two steps). Made at the first such read.
  std::span<char> ReadArea() {
    if (!readArea) readArea = std::make_unique<char[]>(kBodyReadBufferBytes);
    return {readArea.get(), kBodyReadBufferBytes};
  }

  ServerLimits limits;
  std::unique_ptr<char[]> readArea;
  // Declared before the io_context: sessions that its destruction destroys still find them.
  std::atomic<std::size_t> budgetHeld{0};
  std::atomic<std::size_t> sessions{0};
  std::atomic<bool> acceptPaused{false};
  IdleList idle;  // longest waiting first; io_context thread only
  std::optional<tcp::socket> parked;

  std::unique_ptr<asio::io_context> owned;
  asio::io_context& ioc;
  // The sessions whose answers are deferred: nothing else holds them while they wait. Declared
  // after the io_context, so they go before it (io_context thread only).
  std::unordered_map<const void*, std::shared_ptr<void>> deferred;
  // Keeps run() of an own io_context going while nothing is pending (accepting paused, every
  // answer deferred).
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  tcp::acceptor acceptor{ioc};
  asio::steady_timer retry_timer{ioc};
  Handler handler;

  // Guards `stopped`; completions of deferred answers post to the io_context only while the
  // server has not been stopped.
  std::mutex mutex;
  bool stopped = false;
};

namespace {

// One connection: reads a request, lets the handler answer it (at once or deferred), writes the
// answer and, on keep-alive connections, reads the next request.
class Session final : public std::enable_shared_from_this<Session>, public IdleLink {
 public:
  Session(tcp::socket&& socket, Server::Core& core)
      : socket(std::move(socket)), timer(socket.get_executor()), core(core) {
    core.sessions.fetch_add(1, std::memory_order_relaxed);
  }
  ~Session() {
    Account(0);
    EndSlot();
  }

  void Start() {
    // Reads of bytes that are waiting (ReadWaiting) must not block; asio's own reads do not
    // depend on this mode.
    error_code ec;
    socket.non_blocking(true, ec);
    if (ec) return Close();
    ReadHeader();
  }

  void Evict() override {
    error_code ignored;
    socket.close(ignored);
    EndSlot();
  }

 private:
  // The completion of a deferred answer. Members are destroyed session first, so the session's
  // socket goes while the io_context that it belongs to still exists.
  // Held weakly: a completion that waits inside the server's own io_context (e.g. in a queue's
  // pending operation) must not keep the server, and with it that io_context, alive; the server
  // itself keeps the waiting session (Core::deferred) and ends it when it goes.
  struct PendingAnswer {
    std::weak_ptr<Server::Core> server;
    std::weak_ptr<Session> waiting;

    void operator()() const {
      const std::shared_ptr<Server::Core> core = server.lock();
      if (!core) return;
      std::lock_guard lock(core->mutex);
      if (core->stopped) return;
      asio::post(core->ioc, [waiting = waiting] {
        if (auto s = waiting.lock()) s->Guarded([&] { s->Send(); });
      });
    }
  };

  // Runs one step of the session; an exception (out of memory above all) answers the request
  // with 503 or 500 where that is still possible, else closes the connection.
  template <typename Step>
  void Guarded(Step&& step) {
    try {
      step();
    } catch (const std::bad_alloc&) {
      Fail(beast_http::status::service_unavailable, "server busy\n");
    } catch (const std::exception& e) {
      logging::WithError(support::Error(e.what())).Error("http server failed to serve a request");
      Fail(beast_http::status::internal_server_error, "internal server error\n");
    }
  }

  void Fail(beast_http::status status, std::string_view body) {
    if (writing) return Close();  // the answer is on its way already
    try {
      SendFailure(status, body);
    } catch (...) {
      Close();
    }
  }

  void ReadHeader() {
    if (buffer.capacity() < kInitialReadBufferBytes) buffer.reserve(kInitialReadBufferBytes);
    parser.emplace();
    parser->body_limit(kMaxRequestBodyBytes);
    grow = false;
    SetDeadline(core.limits.requestTimeout);
    core.idle.push_back(*this);
    if (core.parked) core.MakeRoom();  // a new connection waits for a place
    beast_http::async_read_header(
        socket, buffer, *parser, [self = shared_from_this()](error_code ec, std::size_t used) {
          self->unlink();
          // A header read that filled the buffer counts as a body read that did: the body
          // streams in behind the header.
          self->grow = used + self->buffer.size() >= self->buffer.capacity();
          self->Guarded([&] { self->OnHeader(ec); });
        });
  }

  void OnHeader(error_code ec) {
    if (ec) return OnReadError(ec);
    const auto& header = parser->get();
    if (beast::iequals(header[beast_http::field::expect], "100-continue") && !parser->is_done()) {
      continueAnswer.emplace(beast_http::status::continue_, header.version());
      beast_http::async_write(socket, *continueAnswer,
                              [self = shared_from_this()](error_code wec, std::size_t) {
                                self->continueAnswer.reset();
                                if (wec) return self->Close();
                                self->Guarded([&] { self->ReadBody(); });
                              });
      return;
    }
    ReadBody();
  }

  // Reads the body: parses what the buffer holds, charges the body's bytes as they arrive and
  // reads more. A read that fills the buffer makes it up to eight times larger, though no larger
  // than what the announced length still needs nor than kBodyReadBufferBytes: a body that
  // streams in is read in large pieces after two reads, while a trickle keeps the small buffer.
  void ReadBody() {
    if (buffer.size() > 0) {
      error_code ec;
      const asio::const_buffer held = buffer.data();
      buffer.consume(Parse(static_cast<const char*>(held.data()), held.size(), ec));
      if (ec) return OnReadError(ec);
    }
    if (parser->is_done()) return OnRequest();
    if (grow && buffer.size() == 0 && !ReadWaiting()) return;
    std::size_t capacity = buffer.capacity();
    if (grow && capacity < kBodyReadBufferBytes) {
      std::size_t wanted = 8 * capacity;
      if (const auto remaining = parser->content_length_remaining()) {
        wanted = std::min<std::uint64_t>(wanted, std::max<std::uint64_t>(2 * capacity, *remaining));
      }
      capacity = std::min(wanted, kBodyReadBufferBytes);
    }
    if (!Account(parser->get().body().size() + ExtraBuffer(capacity))) return Busy();
    if (capacity > buffer.capacity()) buffer.reserve(capacity);
    const std::size_t room = buffer.capacity() - buffer.size();
    socket.async_read_some(buffer.prepare(room),
                           [self = shared_from_this(), room](error_code ec, std::size_t n) {
                             self->Guarded([&] { self->OnBodyPart(ec, n, room); });
                           });
  }

  // Gives the parser as much of the n bytes at data as it takes and returns how many it took.
  // `ec` is set for a malformed request only: bytes the parser needs more to go on with (a part
  // of a chunk header) are left, and bytes after the request too.
  std::size_t Parse(const char* data, std::size_t n, error_code& ec) {
    std::size_t used = 0;
    while (used < n && !parser->is_done()) {
      const std::size_t step = parser->put(asio::buffer(data + used, n - used), ec);
      used += step;
      if (ec == beast_http::error::need_more) {
        ec = {};
        break;
      }
      if (ec || step == 0) break;
    }
    return used;
  }

  // Nothing waits in a non-blocking socket.
  static bool NothingWaiting(const error_code& ec) {
    return ec == asio::error::would_block || ec == asio::error::try_again;
  }

  // A read that filled the buffer leaves the rest of the body waiting in the socket, most often
  // all of it: it is read at once into the server's read area and parsed from there, in one
  // `recv` and without waiting for the reactor. A step reads one area at most, as a read through
  // the reactor reads one buffer, so that a large body does not hold up the other connections.
  // Returns true when nothing waited (the reactor waits for the bytes), false when this step
  // took the read on (it ended the read, or the next step goes on with it).
  bool ReadWaiting() {
    const std::span<char> area = core.ReadArea();
    // The read may add an area's worth to the body, as a read of a full buffer would.
    if (!Account(parser->get().body().size() + ExtraBuffer(buffer.capacity()))) {
      Busy();
      return false;
    }
    error_code ec;
    const std::size_t n = socket.read_some(asio::buffer(area.data(), area.size()), ec);
    if (NothingWaiting(ec)) {
      grow = false;
      return true;
    }
    if (ec == asio::error::eof) {
      // As after a read through the reactor: the parser says whether the body was whole.
      parser->put_eof(ec);
      if (!ec) {
        grow = false;
        ReadBody();
        return false;
      }
    }
    if (ec) {
      OnReadError(ec);
      return false;
    }
    const std::size_t used = Parse(area.data(), n, ec);
    if (ec) {
      OnReadError(ec);
      return false;
    }
    // Bytes the parser left (a part of a chunk header, or what follows the request) stay with the
    // session, parsed from its buffer next.
    if (used < n) {
      const std::size_t rest = n - used;
      std::memcpy(buffer.prepare(rest).data(), area.data() + used, rest);
      buffer.commit(rest);
    }
    if (parser->is_done()) {
      OnRequest();
      return false;
    }
    // A full area: more is waiting, read in the next step. Else the rest comes through the
    // reactor.
    grow = n == area.size();
    if (grow) {
      asio::post(socket.get_executor(),
                 [self = shared_from_this()] { self->Guarded([&] { self->ReadBody(); }); });
    } else {
      ReadBody();
    }
    return false;
  }

  void OnBodyPart(error_code ec, std::size_t n, std::size_t room) {
    buffer.commit(n);
    grow = n == room;
    if (ec == asio::error::eof) {
      parser->put_eof(ec);
      if (!ec) return ReadBody();
    }
    if (ec) return OnReadError(ec);
    ReadBody();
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

  void Busy() { SendFailure(beast_http::status::service_unavailable, "server busy\n"); }

  // Answers a request that could not be read (or taken) and closes the connection afterwards.
  void SendFailure(beast_http::status status, std::string_view body) {
    request = Request();
    parser.reset();
    response = Response();
    response.version(11);
    response.result(status);
    response.set(beast_http::field::content_type, "text/plain; charset=utf-8");
    response.keep_alive(false);
    response.body().assign(body);
    headRequest = false;
    Send();
  }

  void OnRequest() {
    if (!Account(parser->get().body().size() + ExtraBuffer(buffer.capacity()))) return Busy();
    deadline = Clock::time_point::max();  // a deferred answer may wait without limit
    request = parser->release();
    parser.reset();
    headRequest = request.method() == beast_http::verb::head;

    response = Response();
    response.version(request.version());
    response.result(beast_http::status::ok);
    response.keep_alive(request.keep_alive());

    ResponseWriter w(
        response,
        [this]() -> Completion {
          return PendingAnswer{core.weak_from_this(), shared_from_this()};
        },
        [this](std::size_t bytes) {
          if (!Account(reserved + bytes)) return false;
          held = bytes;
          return true;
        });
    // Unless the handler says otherwise, a waiting request holds as much as its body.
    held = request.body().size();
    try {
      core.handler(w, request);
    } catch (const std::bad_alloc&) {
      if (!w.deferred()) w.Busy();
    } catch (const std::exception& e) {
      logging::WithError(support::Error(e.what())).Error("http server failed to serve a request");
      if (!w.deferred()) {
        response = Response();
        response.version(request.version());
        response.result(beast_http::status::internal_server_error);
        response.set(beast_http::field::content_type, "text/plain; charset=utf-8");
        response.body().assign("internal server error\n");
      }
    }
    request = Request();
    if (!w.deferred()) return Send();
    core.deferred.emplace(this, shared_from_this());
    // The request is gone; a waiting connection keeps what its handler holds and a few small
    // objects.
    buffer.shrink_to_fit();
    Account(held);
  }

  void Send() {
    // The request and its message are gone by now: give their share back before the answer goes
    // out, so that a client that sends again at once finds it free.
    held = 0;
    Account(0);
    core.deferred.erase(this);  // the caller holds the session
    response.prepare_payload();
    if (headRequest) response.body().clear();  // the header keeps the length of the body
    SetDeadline(core.limits.requestTimeout);
    writing = true;
    beast_http::async_write(socket, response,
                            [self = shared_from_this()](error_code ec, std::size_t) {
                              self->writing = false;
                              self->Guarded([&] { self->OnWritten(ec); });
                            });
  }

  void OnWritten(error_code ec) {
    if (ec) return Close();
    if (!response.keep_alive()) return Linger();
    response = Response();
    if (buffer.capacity() > kInitialReadBufferBytes) buffer.shrink_to_fit();
    ReadHeader();
  }

  // Closes gracefully: no more sending, then what the client still sends is read and dropped
  // until it closes its side or kLingerTime has passed.
  void Linger() {
    error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    SetDeadline(core.limits.lingerTime);
    Drain();
  }

  void Drain() {
    buffer.clear();
    const std::size_t room = std::max(buffer.capacity(), kInitialReadBufferBytes);
    socket.async_read_some(buffer.prepare(room),
                           [self = shared_from_this(), room](error_code ec, std::size_t n) {
                             if (ec) return self->Close();
                             // A full read: a body still streams in, and more of it waits.
                             if (n == room && !self->DropWaiting()) return self->Close();
                             self->Drain();
                           });
  }

  // Drops what waits in the socket, one read of the read area at most; false when the client
  // has closed (or the connection failed).
  bool DropWaiting() {
    const std::span<char> area = core.ReadArea();
    error_code ec;
    socket.read_some(asio::buffer(area.data(), area.size()), ec);
    return !ec || NothingWaiting(ec);
  }

  // The part of a read buffer of this capacity beyond what every connection has.
  static std::size_t ExtraBuffer(std::size_t capacity) {
    return capacity > kInitialReadBufferBytes ? capacity - kInitialReadBufferBytes : 0;
  }

  // Gives the connection's place back (once): it no longer counts against the cap.
  void EndSlot() {
    if (!slotHeld) return;
    slotHeld = false;
    core.SessionEnded();
  }

  // Charges the budget with `bytes` in place of what this session held so far; false (and
  // nothing changed) when the increase does not fit.
  bool Account(std::size_t bytes) {
    if (bytes > reserved) {
      if (!core.Reserve(bytes - reserved)) return false;
    } else if (bytes < reserved) {
      core.Release(reserved - bytes);
    }
    reserved = bytes;
    return true;
  }

  void Close() {
    error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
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

  void ArmTimer() {
    timerArmed = true;
    timer.expires_at(deadline);
    // Held weakly: the timer must not keep a closed connection alive.
    timer.async_wait([weak = weak_from_this()](error_code ec) {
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
    error_code ignored;
    socket.close(ignored);
  }

  tcp::socket socket;
  asio::steady_timer timer;
  Clock::time_point deadline = Clock::time_point::max();
  bool timerArmed = false;
  Server::Core& core;
  beast::flat_buffer buffer;
  std::optional<beast_http::request_parser<RequestBody>> parser;
  std::optional<beast_http::response<beast_http::empty_body>> continueAnswer;
  Request request;
  Response response;
  bool headRequest = false;
  bool writing = false;
  bool grow = false;         // the last body read filled the buffer
  std::size_t held = 0;      // what the handler said the waiting request holds
  std::size_t reserved = 0;  // taken from the budget by this session
  bool slotHeld = true;      // counted in Core::sessions
};

}  // namespace

void Server::Core::Accept() {
  // The handlers hold the Core by plain pointer: they live in its io_context, which the Core
  // owns or outlives, and a shared reference from inside would keep it alive forever.
  acceptor.async_accept(ioc, [core = this](error_code ec, tcp::socket socket) {
    if (!core->acceptor.is_open() || ec == asio::error::operation_aborted) return;
    if (ec) {
      // For example out of file descriptors: pause, then accept again.
      logging::WithError(support::Error(ec.message()))
          .Error("http server failed to accept a connection, retrying");
      core->retry_timer.expires_after(kAcceptRetryPause);
      core->retry_timer.async_wait([core](error_code wec) {
        if (!wec) core->Accept();
      });
      return;
    }
    core->OnAccepted(std::move(socket));
  });
}

void Server::Core::OnAccepted(tcp::socket socket) {
  if (sessions.load(std::memory_order_relaxed) >= limits.maxConnections) {
    if (idle.empty()) {
      // Every connection is busy with a request: this one waits for a free place, later ones
      // in the listen queue.
      parked.emplace(std::move(socket));
      return Pause();
    }
    MakeRoom();
  }
  StartSession(std::move(socket));
  Accept();
}

void Server::Core::StartSession(tcp::socket socket) {
  try {
    std::make_shared<Session>(std::move(socket), *this)->Start();
  } catch (const std::exception& e) {
    // Out of memory for one more connection: it is closed (the session, if made, has ended).
    logging::WithError(support::Error(e.what())).Error("http server failed to start a session");
  }
}

Server::Server(Handler handler, ServerLimits limits)
    : core(std::make_shared<Core>(nullptr, std::move(handler), limits)) {}

Server::Server(asio::io_context& ioc, Handler handler, ServerLimits limits)
    : core(std::make_shared<Core>(&ioc, std::move(handler), limits)) {}

Server::~Server() { Stop(); }

support::Error Server::Listen(int64_t port) {
  if (port < 0 || port > 65535) return support::Error::Format("listen: invalid port {}", port);
  const auto p = static_cast<unsigned short>(port);
  auto fail = [&](const error_code& ec) {
    error_code ignored;
    core->acceptor.close(ignored);
    return support::Error::Format("listen on port {}: {}", port, ec.message());
  };

  if (core->limits.maxConnections == 0) {
    rlimit files{};
    std::size_t limit = 1024;
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
      limit = static_cast<std::size_t>(files.rlim_cur);
    } else if (files.rlim_cur == RLIM_INFINITY) {
      limit = 1 << 20;
    }
    core->limits.maxConnections =
        limit > 2 * kReservedDescriptors ? limit - kReservedDescriptors : limit / 2;
  }

  error_code ec;
  tcp::acceptor& acceptor = core->acceptor;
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
  core->Accept();
  return support::Error();
}

asio::io_context& Server::context() { return core->ioc; }

uint16_t Server::Port() const {
  error_code ec;
  const auto endpoint = core->acceptor.local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

void Server::Run() {
  // A completion that throws ends run(); the session it belonged to is gone with it, the server
  // serves on.
  for (;;) {
    try {
      core->ioc.run();
      return;
    } catch (const std::exception& e) {
      logging::WithError(support::Error(e.what())).Error("http server failed to serve a request");
    } catch (...) {
      logging::WithError(support::Error("unknown exception"))
          .Error("http server failed to serve a request");
    }
  }
}

void Server::Start() {
  thread = std::thread([this] { Run(); });
}

void Server::Stop() {
  {
    std::lock_guard lock(core->mutex);
    if (core->stopped) return;
    core->stopped = true;
  }
  if (core->owned) {
    core->ioc.stop();
    if (thread.joinable()) thread.join();
  }
  error_code ignored;
  core->acceptor.close(ignored);
  core->retry_timer.cancel();
}

}  // namespace http
