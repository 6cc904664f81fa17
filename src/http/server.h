#pragma once
// The HTTP/1.1 server: plain TCP on every interface, one session per connection, all of them on
// one io_context served by one thread: the caller's (shared with other work on that thread) or
// one of the server's own. The listener (listener.h) accepts connections and keeps their number
// at the cap; a session (session.h) reads a request, runs its handler (a coroutine, handler.h)
// and writes the answer. A handler that waits (the intake, for the loader) holds no thread.
//
// Safe limits (what a crowd or a hostile client can make the server hold):
// - A request body above kMaxRequestBodyBytes is refused with 413 before it is read; a header
//   above kMaxHeaderBytes with 431; a malformed request with 400. Until a whole header has
//   arrived, a connection holds only its read buffer (no parser, no request): a header is
//   parsed, and refused when malformed, once its end has arrived.
// - With TLS, the handshake must finish within its timeout (kHandshakeTimeout unless set); a
//   connection in the handshake counts against the connection cap and may be closed to make
//   room, as one waiting for a request header. A TLS connection charges kTlsSessionBytes (its
//   OpenSSL state and record buffers) to the budget for its life; when they do not fit, it is
//   closed at once.
// - Reading a request (header and body) must finish within kRequestReadTimeout, so half-sent or
//   idle connections are closed; a handler may take its time to answer.
// - The memory of requests being read or waiting for their answer shares one budget
//   (bodyBudgetBytes): a body is charged as its bytes arrive (with the read buffer it needs), and
//   a waiting request is charged what its handler says it holds (Exchange::Hold), e.g. its
//   decoded message. A request that does not fit any more is answered 503 "server busy"; requests
//   without a body (the probes) are never refused.
// - Read buffers start at kInitialReadBufferBytes and grow only when a read of a chunked body
//   fills them, up to kMaxReadBufferBytes. The rest of a body of announced length is read
//   straight into the body, at most kMaxReadBufferBytes a read, each charged before it is read.
// - Open connections stay below the descriptor limit, less kReservedDescriptors for the rest of
//   the process. At the cap, the connection that has waited longest for a request header is
//   closed to make room; when none waits for one, new connections wait in the listen queue.
// - Every refusal is written, then the sending side is shut down and what the client still
//   sends is read and dropped for up to kLingerTime before the connection closes, so that a
//   client still sending its body reads the answer instead of a reset.
// - An exception from a handler answers its request with 500 (503 for std::bad_alloc); one from
//   the server's own steps answers the same way where it can, else closes that connection. The
//   server goes on serving.
// A failed accept (e.g. out of file descriptors) is retried after kAcceptRetryPause.
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "http/handler.h"
#include "support/error.h"

namespace boost::asio {
class io_context;
namespace ssl {
class context;
}
}  // namespace boost::asio

namespace http {

inline constexpr std::size_t kMaxRequestBodyBytes = std::size_t{8} * 1024 * 1024;
inline constexpr std::size_t kMaxHeaderBytes = std::size_t{8} * 1024;
inline constexpr std::size_t kBodyBudgetBytes = std::size_t{256} * 1024 * 1024;
inline constexpr std::size_t kInitialReadBufferBytes = 960;
inline constexpr std::size_t kMaxReadBufferBytes = std::size_t{64} * 1024;
inline constexpr std::size_t kReservedDescriptors = 64;
inline constexpr std::chrono::seconds kRequestReadTimeout{60};
inline constexpr std::chrono::seconds kLingerTime{5};
inline constexpr std::chrono::milliseconds kAcceptRetryPause{100};
inline constexpr std::chrono::seconds kHandshakeTimeout{10};
// Measured: 86-91 KiB a connection in its handshake (bench/tls/hanging_handshakes.sh).
inline constexpr std::size_t kTlsSessionBytes = std::size_t{96} * 1024;

struct ServerLimits {
  std::size_t bodyBudgetBytes = kBodyBudgetBytes;
  // 0: the descriptor limit (RLIMIT_NOFILE when Listen runs) less kReservedDescriptors.
  std::size_t maxConnections = 0;
  // How long reading a request (header and body) and writing its answer may take each, and
  // how long a refused client's leftover bytes are read and dropped before the connection
  // closes.
  std::chrono::milliseconds requestTimeout = kRequestReadTimeout;
  std::chrono::milliseconds lingerTime = kLingerTime;
};

// TLS on a server's connections: every connection is accepted with the settings (above all the
// context) set when it arrives and keeps them until it closes.
struct SessionContext;
struct ServerTls {
  std::shared_ptr<boost::asio::ssl::context> context;
  bool clientCertificates = false;  // the context requires a verified client certificate
  std::chrono::milliseconds handshakeTimeout = kHandshakeTimeout;
  // Serves an accepted connection over TLS with `tls` (these settings): StartTlsSession of the TLS
  // module (session.h), which alone links OpenSSL.
  void (*start)(boost::asio::ip::tcp::socket socket, SessionContext& context,
                std::shared_ptr<const ServerTls> tls) = nullptr;
};

class Server {
 public:
  // A server on an io_context of its own, served by Run or Start.
  explicit Server(Handler handler, ServerLimits limits = {});
  // A server on the caller's io_context, which the caller runs (on one thread).
  Server(boost::asio::io_context& ioc, Handler handler, ServerLimits limits = {});
  ~Server();  // stops serving (and joins the thread of Start); on the caller's io_context,
              // destroy it only once that io_context no longer runs
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves TLS. Called again (any thread, e.g. with a reloaded context), connections accepted
  // from then on take the new settings and those already open keep theirs.
  void UseTls(ServerTls tls);
  // name: the listener's name in audit lines (before Listen).
  void SetName(std::string name);

  // Listens on every interface (dual-stack where IPv6 is available, else IPv4 0.0.0.0), or on
  // the one address given (an IP address literal). Port 0 picks a free port; a port outside
  // 0..65535 is an error.
  support::Error Listen(int64_t port, std::string_view address = {});
  // The bound port (after a successful Listen).
  uint16_t Port() const;
  // The io_context that serves the connections (for work that must run beside them).
  boost::asio::io_context& context();

  // For a server with an io_context of its own: serves until Stop(), Run on the calling thread,
  // Start on a thread of its own.
  void Run();
  void Start();
  // Stops accepting and serving; connections still open are closed. On the caller's io_context,
  // call it on that io_context's thread or once it no longer runs.
  void Stop();

  // Whether an accepted connection waits for a place at the connection cap (any thread; for
  // tests).
  bool ConnectionParked() const;

 private:
  struct Core;
  std::unique_ptr<Core> core;
  std::thread thread;
};

}  // namespace http
