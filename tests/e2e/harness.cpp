/*
 * Runs a program as a child process for the end-to-end tests, and supplies the HTTP, file, port
 * and temporary-directory helpers around it. Two reader threads drain the child's stdout and
 * stderr into strings under one mutex and signal a condition variable, on which the output waits
 * sleep. Reaping the child also joins those threads, so once Wait has returned a status the
 * captured output is complete. The HTTP helper makes one blocking libcurl request on a new handle
 * per call.
 */
#include "harness.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "testing/eventually.h"

namespace e2e {

Process::Process(const std::vector<std::string>& program_argv, const std::vector<std::string>& env,
                 const std::string& cwd) {
  std::vector<std::string> argv;
  std::istringstream emulator(DML_EMULATOR);
  // Splits the emulator command at whitespace, so "emu -x" puts two words before the program; a
  // blank one adds nothing and the program runs directly.
  for (std::string word; emulator >> word;) argv.push_back(word);
  argv.insert(argv.end(), program_argv.begin(), program_argv.end());
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    close(out[0]);
    close(out[1]);
    close(err[0]);
    close(err[1]);
    // The child leaves with _exit, which skips the exit handlers and stdio buffers copied from the
    // test process. Wait then reports 127, for a failed chdir as for a failed execve.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    // A clean signal state for the child.
    sigset_t none;
    // The signal mask survives fork and execve: a signal blocked in the calling thread would stay
    // blocked in the program, and Signal could not reach it.
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  // The parent has to drop its write ends: a reader sees end of file only when no write end is
  // open, and Wait and the destructor join the readers.
  close(out[1]);
  close(err[1]);
  out_thread_ = std::thread(&Process::Reader, this, out[0], &stdout_);
  err_thread_ = std::thread(&Process::Reader, this, err[0], &stderr_);
}

Process::~Process() {
  // A zero timeout still polls waitpid once, so a child that has already ended is reaped here and
  // not killed.
  if (!Wait(0ms)) {
    kill(pid_, SIGKILL);
    Wait(5s);
  }
  if (out_thread_.joinable()) out_thread_.join();
  if (err_thread_.joinable()) err_thread_.join();
}

void Process::Reader(int fd, std::string* sink) {
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mutex_);
    sink->append(buf, static_cast<std::size_t>(n));
    changed_.notify_all();
  }
  close(fd);
}

bool Process::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stdout_.find(text) != std::string::npos || stderr_.find(text) != std::string::npos) {
      return true;
    }
    // Sleeps at most 50 ms at a time and then searches again; only a wait that timed out at or
    // after the deadline gives up.
    if (changed_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + 50ms)) ==
            std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
  }
}

bool Process::WaitForOutputCount(const std::string& text, std::size_t times,
                                 std::chrono::milliseconds timeout) {
  const auto count = [&] {
    std::size_t n = 0;
    // Advances by one character, so overlapping matches count: "aa" stands twice in "aaa".
    for (auto at = stdout_.find(text); at != std::string::npos; at = stdout_.find(text, at + 1)) {
      ++n;
    }
    return n;
  };
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return count() >= times; });
}

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so later calls answer from the stored status.
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // exit(3) gives 3 and death by SIGKILL gives -9, so the sign tells the two apart.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
      // Let the readers collect the last output.
      if (out_thread_.joinable()) out_thread_.join();
      if (err_thread_.joinable()) err_thread_.join();
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

void Process::Signal(int sig) { kill(pid_, sig); }

std::string Process::Stdout() {
  std::lock_guard lock(mutex_);
  return stdout_;
}

std::string Process::Stderr() {
  std::lock_guard lock(mutex_);
  return stderr_;
}

namespace {
// libcurl aborts the transfer when a write callback returns fewer bytes than it was given, hence
// the full size here and in CollectHeader.
std::size_t Collect(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// One header line of the answer: "Name: value\r\n" into the map, the name in lower case.
std::size_t CollectHeader(char* data, std::size_t size, std::size_t n, void* user) {
  const std::string line(data, size * n);
  const auto colon = line.find(':');
  // The status line "HTTP/1.1 200 OK" has no colon and is skipped. "Content-Type: text/plain" is
  // stored under "content-type"; a repeated name keeps its last value.
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    // If only line ends are left, the search gives npos, and npos + 1 wraps to 0, which erases the
    // whole value.
    value.erase(value.find_last_not_of("\r\n") + 1);
    (*static_cast<std::map<std::string, std::string>*>(user))[name] = value;
  }
  return size * n;
}
}  // namespace

Response HttpRequest(const std::string& method, const std::string& url, const std::string& body,
                     const ClientTls* tls) {
  Response response;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
  // An empty "Expect:" removes the header libcurl may add itself, so a larger body does not wait
  // for a "100 Continue".
  curl_slist* headers = curl_slist_append(nullptr, "Expect:");
  headers = curl_slist_append(headers, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (!body.empty() || method == "PUT" || method == "POST") {
    // libcurl keeps only the pointer, so body must stay alive until the transfer ends. Setting it
    // for an empty PUT or POST too sends a body of length 0. The method name still comes from
    // CURLOPT_CUSTOMREQUEST.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  if (tls != nullptr) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, tls->ca.c_str());
    // Clears the default CA directory, leaving the given CA file to verify the server.
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    if (!tls->certificate.empty()) {
      curl_easy_setopt(curl, CURLOPT_SSLCERT, tls->certificate.c_str());
      curl_easy_setopt(curl, CURLOPT_SSLKEY, tls->key.c_str());
    }
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, CollectHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response.headers);
  // On failure the status stays 0, though body and headers may hold what arrived before it.
  if (curl_easy_perform(curl) == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return response;
}

int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0 from the zeroed address, which makes the kernel choose one; getsockname
  // reads it back. After the close nothing reserves it, so the caller should bind it soon.
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  // Reads to the end of the stream without asking for a size, which also suits /proc files. A file
  // that cannot be opened gives an empty string.
  ss << in.rdbuf();
  return ss.str();
}

std::string WaitForFileWith(const std::string& path, const std::string& text) {
  std::string content;
  dml_testing::Eventually([&] {
    content = std::filesystem::exists(path) ? ReadFile(path) : std::string();
    return content.find(text) != std::string::npos;
  });
  // Returned even if the text never appeared, so the caller has to check the content.
  return content;
}

void WriteFile(const std::string& path, const std::string& content) {
  // The temporary stream closes at the end of this statement, so the content is written out before
  // a caller goes on, for instance to signal a reload.
  std::ofstream(path, std::ios::binary) << content;
}

std::string MakePki(const TempDir& dir) {
  const std::string pki = dir.path() + "/pki";
  const std::string command =
      "bash " DML_SOURCE_DIR "/scripts/make-test-pki.sh " + pki + " >/dev/null";
  return std::system(command.c_str()) == 0 ? pki : std::string();  // NOLINT(cert-env33-c)
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "dml-e2e-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so pattern then holds the real path.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports failure without throwing a filesystem error out of the
  // destructor.
  std::filesystem::remove_all(path_, ec);
}

}  // namespace e2e
