#pragma once
// The HTTP/1.1 server: plain TCP on every interface, an io_context served by a small fixed number
// of threads, one session per connection. A handler may defer its answer (ResponseWriter::Defer)
// without holding a thread; the connection then waits until the completion runs.
//
// Safe limits: a request body above kMaxRequestBodyBytes is refused with 413 before it is read;
// reading a request (header and body) must finish within kRequestReadTimeout, so half-sent or
// idle connections are closed; a deferred answer may wait without limit. The bodies of all
// requests being read or waiting for their answer together stay within a budget
// (kBodyBudgetBytes): a request whose body does not fit any more is answered 503 "server busy"
// and its connection closed, so that a crowd of connections cannot take all memory; requests
// without a body (the probes) are never refused. A failed accept (e.g. out of file descriptors)
// is retried after kAcceptRetryPause.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "http/handler.h"
#include "support/error.h"

namespace http {

inline constexpr std::size_t kMaxRequestBodyBytes = 8 * 1024 * 1024;
inline constexpr std::size_t kBodyBudgetBytes = 256 * 1024 * 1024;
inline constexpr std::chrono::seconds kRequestReadTimeout{60};
inline constexpr std::chrono::milliseconds kAcceptRetryPause{100};
inline constexpr int kServerThreads = 2;

class Server {
 public:
  explicit Server(Handler handler, std::size_t bodyBudgetBytes = kBodyBudgetBytes);
  ~Server();  // stops serving and joins the threads
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on every interface (dual-stack where IPv6 is available, else IPv4 0.0.0.0).
  // Port 0 picks a free port; a port outside 0..65535 is an error.
  support::Error Listen(int64_t port);
  // The bound port (after a successful Listen).
  uint16_t Port() const;

  // Serves on `threads` threads until Stop(); Run blocks the caller (one of the threads),
  // Start returns at once.
  void Run(int threads);
  void Start(int threads);
  // Stops accepting and serving; connections still open are closed.
  void Stop();

  struct Core;

 private:
  std::shared_ptr<Core> core_;
  std::vector<std::thread> threads_;
};

}  // namespace http
