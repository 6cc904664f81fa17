// TLS 1.3 handshakes against a server, one new TCP connection each, for bench/tls/handshakes.sh.
//
//   dml_tls_handshake_client HOST PORT full|resumed SECONDS [THREADS]
//
// Each of THREADS threads (default 4; they overlap their waits for the server) loops for SECONDS:
// connect, handshake with X25519 only (the server's certificate is not checked against a CA; its
// CertificateVerify signature is, as in every TLS 1.3 handshake), send close_notify, read to the
// server's close (which takes in the session tickets sent after the handshake), close. In
// `resumed` mode each thread offers the latest ticket it holds, so after its first connection
// every handshake should resume. Prints one line:
//   handshakes N seconds S resumed R failed F
// where S is the time from the first connection to the last one's end.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Counts {
  long handshakes = 0;
  long resumed = 0;
  long failed = 0;
};

int Connect(const sockaddr_in& address) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// One connection; returns false when the handshake failed. `session` is offered when set and
// replaced by the newest resumable session the connection received.
bool OneHandshake(SSL_CTX* ctx, const sockaddr_in& address, bool resume, SSL_SESSION*& session,
                  Counts& counts) {
  const int fd = Connect(address);
  if (fd < 0) return false;
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (resume && session != nullptr) SSL_set_session(ssl, session);
  bool ok = SSL_connect(ssl) == 1;
  if (ok) {
    if (SSL_session_reused(ssl)) ++counts.resumed;
    SSL_shutdown(ssl);
    char sink[4096];
    while (SSL_read(ssl, sink, sizeof sink) > 0) {
    }
    if (resume) {
      SSL_SESSION* received = SSL_get1_session(ssl);
      if (received != nullptr && SSL_SESSION_is_resumable(received)) {
        if (session != nullptr) SSL_SESSION_free(session);
        session = received;
      } else if (received != nullptr) {
        SSL_SESSION_free(received);
      }
    }
  }
  ERR_clear_error();
  SSL_free(ssl);
  close(fd);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s HOST PORT full|resumed SECONDS [THREADS]\n", argv[0]);
    return 2;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[2])));
  if (inet_pton(AF_INET, argv[1], &address.sin_addr) != 1) {
    std::fprintf(stderr, "not an IPv4 address: %s\n", argv[1]);
    return 2;
  }
  const std::string_view mode = argv[3];
  if (mode != "full" && mode != "resumed") {
    std::fprintf(stderr, "mode must be full or resumed\n");
    return 2;
  }
  const bool resume = mode == "resumed";
  const auto duration = std::chrono::duration<double>(std::atof(argv[4]));
  const int threads = argc > 5 ? std::atoi(argv[5]) : 4;

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  if (SSL_CTX_set1_groups_list(ctx, "X25519") != 1) {
    std::fprintf(stderr, "cannot offer X25519\n");
    return 1;
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  // Sessions are kept by the threads themselves, not in a shared cache.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);

  std::vector<Counts> counts(static_cast<std::size_t>(threads));
  std::vector<std::thread> workers;
  const Clock::time_point start = Clock::now();
  const Clock::time_point end = start + std::chrono::duration_cast<Clock::duration>(duration);
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      Counts& mine = counts[static_cast<std::size_t>(t)];
      SSL_SESSION* session = nullptr;
      while (Clock::now() < end) {
        if (OneHandshake(ctx, address, resume, session, mine)) {
          ++mine.handshakes;
        } else {
          ++mine.failed;
        }
      }
      if (session != nullptr) SSL_SESSION_free(session);
    });
  }
  for (std::thread& worker : workers) worker.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  Counts total;
  for (const Counts& c : counts) {
    total.handshakes += c.handshakes;
    total.resumed += c.resumed;
    total.failed += c.failed;
  }
  SSL_CTX_free(ctx);
  std::printf("handshakes %ld seconds %.3f resumed %ld failed %ld\n", total.handshakes, seconds,
              total.resumed, total.failed);
  return 0;
}
