#pragma once
// Test harness for the running binary: a child process with captured output and a small HTTP
// client (the CIP communicator stand-in is the tests' recording server).
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/recording_server.h"

namespace e2e {

using namespace std::chrono_literals;

// A child process whose stdout and stderr are collected in the background.
class Process {
 public:
  // argv[0] is a program of this build: a cross build runs it through its emulator
  // (DML_EMULATOR). env entries "NAME=value" replace the whole environment of the child.
  Process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
          const std::string& cwd = "");
  ~Process();

  // Waits until the text appears on stdout (or stderr); false on timeout or when the process ended.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout = 10s);
  // Waits until the text stands at least `times` times on stdout; false on timeout.
  bool WaitForOutputCount(const std::string& text, std::size_t times,
                          std::chrono::milliseconds timeout = 10s);
  // Waits for the end; the exit status, or -(signal) when killed by a signal, or nullopt on
  // timeout.
  std::optional<int> Wait(std::chrono::milliseconds timeout = 10s);
  void Signal(int sig);
  std::string Stdout();
  std::string Stderr();
  pid_t pid() const { return pid_; }

 private:
  void Reader(int fd, std::string* sink);
  pid_t pid_ = -1;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string stdout_, stderr_;
  std::thread out_thread_, err_thread_;
  std::optional<int> status_;
};

// The CIP communicator stand-in.
using dml_testing::RecordedRequest;
using dml_testing::RecordingServer;

struct Response {
  long status = 0;  // 0 when the request failed
  std::string body;
  std::map<std::string, std::string> headers;  // names in lower case
};

// For https URLs: the CA file that verifies the server and, optionally, a client certificate.
struct ClientTls {
  std::string ca, certificate, key;
};

Response HttpRequest(const std::string& method, const std::string& url,
                     const std::string& body = "", const ClientTls* tls = nullptr);

// A free TCP port on 127.0.0.1 (bound and released).
int FreePort();

std::string ReadFile(const std::string& path);
// Polls the file until it holds the text (the spool writer rewrites its files every second), for
// up to 10 s; the last content read.
std::string WaitForFileWith(const std::string& path, const std::string& text);
void WriteFile(const std::string& path, const std::string& content);

class TempDir;
// A test PKI made by scripts/make-test-pki.sh in dir/pki; its path, or empty when it could not
// be made.
std::string MakePki(const TempDir& dir);

// A fresh temporary directory, removed with its content on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace e2e
