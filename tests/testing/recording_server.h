#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for tests, standing in for the CIP communicator: records
// every request, answers with a chosen status after a chosen delay, keeps connections alive, can
// misbehave in chosen ways and counts accepted connections.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace dml_testing {

struct RecordedRequest {
  std::string method;
  std::string path;                                 // the request target as sent
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;

  bool HasHeader(const std::string& lowerName) const { return headers.count(lowerName) > 0; }
  // The first value of the header, or empty.
  std::string Header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
};

class RecordingServer {
 public:
  // Answers with `status`; port 0 listens on an ephemeral port.
  explicit RecordingServer(int status = 200, int port = 0);
  ~RecordingServer();
  RecordingServer(const RecordingServer&) = delete;
  RecordingServer& operator=(const RecordingServer&) = delete;

  int Port() const { return port_; }
  std::string Url(const std::string& path = "/") const;

  // Status of the following answers (a small body is sent with every status but 204).
  void SetStatus(int status);
  // Delay before each following answer; the wait ends early when the server stops.
  void SetDelay(std::chrono::milliseconds delay);
  // Size of the body sent with every status but 204 (12 bytes unless set).
  void SetAnswerBodySize(std::size_t size);

  // How the server treats a request.
  enum class Mode {
    kAnswer,           // answers and keeps the connection
    kAnswerThenClose,  // answers, then closes the connection without announcing it
    kHangUp,           // reads the request, then closes the connection without any answer; the
                       // request is counted by HungUp(), not recorded
    kCloseMidAnswer,   // sends the head and part of the body of the answer, then closes
  };
  // The next `times` requests are treated by mode; after them the server answers again.
  void SetMode(Mode mode, std::size_t times);

  std::vector<RecordedRequest> Requests() const;
  std::size_t AcceptedConnections() const;
  std::size_t HungUp() const;
  // Waits until at least n requests were recorded; false on timeout.
  bool WaitForRequests(std::size_t n,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  void AcceptLoop();
  void Serve(int fd);

  int listen_fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  int status_;
  std::chrono::milliseconds delay_{0};
  std::size_t answer_body_size_ = 12;
  Mode mode_ = Mode::kAnswer;
  std::size_t mode_times_ = 0;
  std::size_t hung_up_ = 0;
  std::vector<RecordedRequest> requests_;
  std::size_t accepted_ = 0;
  std::vector<int> connection_fds_;
  std::vector<std::thread> connections_;
};

}  // namespace dml_testing
