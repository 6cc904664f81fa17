// Probe latency and memory while intake requests wait at a hand-off that nobody takes.
//   dml_intake_wait_probe [WAITING=1000] [small|large]
// Prints the p50/p99/max latency of GET /livez and the resident memory per waiting request.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/routes.h"
#include "http/server.h"
#include "logging/logging.h"
#include "sample_message.h"
#include "support/channel.h"
#include "support/loop_thread.h"

namespace {

// Reads this process's resident memory from Linux's proc file system; returns -1 when the line is
// not found.
long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // Skips the six characters of the label; atol then passes over the blanks and stops at the
    // unit.
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// Opens a blocking loopback connection that the caller must close. A failure ends the program,
// since results with fewer connections than asked for would mislead.
int Connect(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  int one = 1;
  // Sends small requests at once; otherwise Nagle's algorithm could add its own delay to the
  // measured latency.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fd;
}

// A write may take only part of the data, so this repeats from the offset reached.
void SendAll(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n <= 0) std::exit(1);
    off += static_cast<std::size_t>(n);
  }
}

// Reads one answer without a body (GET /livez) up to the blank line.
void ReadHeaderOnly(int fd) {
  // Collects all reads, so that a blank line split across two of them is still found. Bytes after
  // it are dropped, so only one answer may be outstanding on the connection.
  std::string got;
  char buf[512];
  while (got.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = read(fd, buf, sizeof(buf));
    if (n <= 0) std::exit(1);
    got.append(buf, static_cast<std::size_t>(n));
  }
}

std::string Put(const std::string& body) {
  return "PUT /devicestatus HTTP/1.1\r\nHost: b\r\nContent-Type: application/json\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace

// Warms the server up, notes the memory, parks the waiting requests, notes the memory again and
// then times the probes while those requests still wait.
int main(int argc, char** argv) {
  const int waiting = argc > 1 ? std::atoi(argv[1]) : 1000;
  const bool large = argc > 2 && std::string(argv[2]) == "large";
  const std::string body = large ? intake_bench::SampleMessage() : intake_bench::SmallMessage();
  logging::InitLogger(logging::Config{"info", "error", {}});

  // Declared before the server because the handler refers to it, but filled later: the router
  // needs the channel, and the channel needs the server's context. It must be set before Start.
  std::unique_ptr<http::Router> router;
  // Requests whose handler has not answered yet: those that wait at the hand-off.
  std::atomic<std::size_t> inHandler{0};
  http::Server server(
      [&](http::Request r, http::Exchange& exchange) -> boost::asio::awaitable<http::Response> {
        // Raised before the router runs and lowered only once it has answered, so a request parked
        // at the channel stays counted.
        ++inHandler;
        http::Response response = co_await router->Serve(std::move(r), exchange);
        --inHandler;
        co_return response;
      });
  support::Channel<device_status::DeviceStatusMessage> channel(server.context(), 0);
  support::LoopThread loop(server.context());
  watch::Chain chain;  // counted into as in the service, not read
  router = app::NewServiceRouter(channel, chain);
  // Port 0 lets the system pick a free port, which Port() then reports.
  if (!server.Listen(0).ok()) return 1;
  server.Start();
  const uint16_t port = server.Port();

  // Warm up (allocator arenas of the server threads, first connections), taking every message.
  {
    // The number of receives must match the number of requests below. One receive too many would
    // block the join, one too few would leave a request without its answer.
    std::thread taker([&] {
      for (int i = 0; i < 200; ++i) loop.Receive(channel);
    });
    for (int i = 0; i < 200; ++i) {
      const int fd = Connect(port);
      SendAll(fd, Put(body));
      ReadHeaderOnly(fd);
      close(fd);
    }
    taker.join();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Taken after the warm-up, so that memory the server claims once is not charged to the waiting
  // requests.
  const long before = ResidentKiB();

  std::vector<int> publishers;
  const std::string request = Put(body);
  // The answers are not read, and the sockets stay open to keep the requests waiting. Both ends
  // live in this process, so 1000 requests need about 2000 file descriptors.
  for (int i = 0; i < waiting; ++i) {
    publishers.push_back(Connect(port));
    SendAll(publishers.back(), request);
  }
  // Waits without a time limit until all requests are in the handler at once; measuring earlier
  // would count some that are still being read.
  while (inHandler < static_cast<std::size_t>(waiting)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const long after = ResidentKiB();

  // One connection serves all probes, so the latency does not include connecting.
  const int probe = Connect(port);
  const std::string get = "GET /livez HTTP/1.1\r\nHost: b\r\n\r\n";
  std::vector<double> micros;
  for (int i = 0; i < 5000; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    SendAll(probe, get);
    ReadHeaderOnly(probe);
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(micros.begin(), micros.end());
  // Needs the sorted list. The index is cut to a whole number: with 5000 samples p50 is element
  // 2499 and p99 element 4949.
  auto pct = [&](double p) { return micros[static_cast<std::size_t>(p * (micros.size() - 1))]; };

  std::printf("waiting requests:        %d (body %zu bytes)\n", waiting, body.size());
  std::printf("GET /livez latency:      p50 %.0f us, p99 %.0f us, max %.0f us\n", pct(0.5),
              pct(0.99), micros.back());
  std::printf("resident memory:         %ld KiB -> %ld KiB\n", before, after);
  std::printf("per waiting request:     %.1f KiB\n", static_cast<double>(after - before) / waiting);

  close(probe);
  for (int fd : publishers) close(fd);
  server.Stop();
  return 0;
}
