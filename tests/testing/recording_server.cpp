/*
 * Accepts connections on one thread and serves each on a thread of its own, which cuts requests
 * out of a byte buffer, records them and writes the answers. Settings, counters and recorded
 * requests are shared under mutex_; a connection thread copies the settings while it records a
 * request, so a later setter does not change that answer. changed_ wakes both callers waiting for
 * requests and answers being delayed. Destruction sets stopping_, then unblocks and joins the
 * threads.
 */
#include "recording_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

namespace dml_testing {

namespace {

std::string Lower(std::string s) {
  // std::tolower is undefined for negative values other than EOF, and a plain char may be
  // negative, hence the cast.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

bool SendAll(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    // MSG_NOSIGNAL makes sending to a closed connection fail with an error; a SIGPIPE would by
    // default end the whole test process.
    const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

std::string Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

}  // namespace

RecordingServer::RecordingServer(int status, int port) : status_(status) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket");
  // A chosen port may still hold connections of an earlier listener in TIME_WAIT.
  const int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("bind/listen");
  }
  // With port 0 the kernel picks the port during bind, so the real one is read back. The thread
  // starts last: an exception thrown above leaves no running thread behind.
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

RecordingServer::~RecordingServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Shutdown wakes a thread blocked in recv but keeps the descriptor number taken, so it cannot
    // come to mean another file while Serve still uses it.
    for (int fd : connection_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  changed_.notify_all();
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_fd_);
  // With the acceptor gone nothing adds to connections_ any more. The threads are joined without
  // the lock, since one may still need mutex_ to see stopping_.
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(mutex_);
    connections.swap(connections_);
  }
  for (auto& t : connections) t.join();
  for (int fd : connection_fds_) ::close(fd);
}

std::string RecordingServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void RecordingServer::SetStatus(int status) {
  std::lock_guard lock(mutex_);
  status_ = status;
}

void RecordingServer::SetDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  delay_ = delay;
}

void RecordingServer::SetAnswerBodySize(std::size_t size) {
  std::lock_guard lock(mutex_);
  answer_body_size_ = size;
}

void RecordingServer::SetMode(Mode mode, std::size_t times) {
  std::lock_guard lock(mutex_);
  mode_ = mode;
  mode_times_ = times;
}

std::size_t RecordingServer::HungUp() const {
  std::lock_guard lock(mutex_);
  return hung_up_;
}

std::vector<RecordedRequest> RecordingServer::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t RecordingServer::AcceptedConnections() const {
  std::lock_guard lock(mutex_);
  return accepted_;
}

bool RecordingServer::WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

void RecordingServer::AcceptLoop() {
  for (;;) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // shut down
    }
    std::lock_guard lock(mutex_);
    // The destructor has already gone through connection_fds_, so a connection added now would not
    // be shut down and its thread could block the join.
    if (stopping_) {
      ::close(fd);
      return;
    }
    ++accepted_;
    connection_fds_.push_back(fd);
    connections_.emplace_back([this, fd] { Serve(fd); });
  }
}

void RecordingServer::Serve(int fd) {
  // Bytes read beyond one request stay here for the next one on the same connection.
  std::string buffer;
  char chunk[4096];
  auto readMore = [&]() {
    for (;;) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
  };
  for (;;) {
    std::size_t headerEnd;
    while ((headerEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (!readMore()) return;
    }
    RecordedRequest request;
    const std::string head = buffer.substr(0, headerEnd);
    buffer.erase(0, headerEnd + 4);

    std::size_t lineEnd = head.find("\r\n");
    const std::string requestLine = head.substr(0, lineEnd);
    const auto sp1 = requestLine.find(' ');
    const auto sp2 = requestLine.find(' ', sp1 + 1);
    request.method = requestLine.substr(0, sp1);
    // For "PUT /a HTTP/1.1" sp1 is 3 and sp2 is 6, so two characters from index 4 are taken: "/a".
    request.path = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
    while (lineEnd != std::string::npos) {
      const std::size_t start = lineEnd + 2;
      lineEnd = head.find("\r\n", start);
      // At the last header lineEnd is npos; substr then cuts the huge count down to the end of
      // head, and the loop ends.
      const std::string line = head.substr(start, lineEnd - start);
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      request.headers.emplace(Lower(line.substr(0, colon)), Trim(line.substr(colon + 1)));
    }
    // Without the header strtoul gets an empty string and returns 0, so the body is empty.
    const std::size_t length = std::strtoul(request.Header("content-length").c_str(), nullptr, 10);
    while (buffer.size() < length) {
      if (!readMore()) return;
    }
    request.body = buffer.substr(0, length);
    buffer.erase(0, length);

    int status;
    std::chrono::milliseconds delay;
    std::size_t bodySize;
    Mode mode = Mode::kAnswer;
    {
      std::unique_lock lock(mutex_);
      if (mode_times_ > 0) {
        mode = mode_;
        --mode_times_;
      }
      if (mode == Mode::kHangUp) {
        ++hung_up_;
        ::shutdown(fd, SHUT_RDWR);
        return;
      }
      // Recording comes before sending, so a client that has its answer finds the request in
      // Requests().
      requests_.push_back(request);
      changed_.notify_all();
      status = status_;
      delay = delay_;
      bodySize = answer_body_size_;
      // The wait releases the lock, so other connections go on meanwhile. A notification for a new
      // request wakes it too, but the predicate sends it back to waiting.
      if (delay.count() > 0) changed_.wait_for(lock, delay, [&] { return stopping_; });
      if (stopping_) return;
    }
    std::string response = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\n";
    if (status == 204) {
      response += "\r\n";
    } else {
      response +=
          "Content-Type: text/plain\r\nContent-Length: " + std::to_string(bodySize) + "\r\n\r\n";
      std::string answerBody = "answer body\n";
      // Cuts or pads the 12 bytes to the size: 5 gives "answe", 14 adds "bb".
      answerBody.resize(bodySize, 'b');
      // Content-Length still announces the full size: of 12 bytes the client gets 6, then the end
      // of the connection.
      if (mode == Mode::kCloseMidAnswer) answerBody.resize(bodySize / 2);
      response += answerBody;
    }
    if (!SendAll(fd, response)) return;
    if (mode == Mode::kAnswerThenClose || mode == Mode::kCloseMidAnswer) {
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
  }
}

}  // namespace dml_testing
