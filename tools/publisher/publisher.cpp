// Sends device-status messages to the service and reports the answers.
//
//   publisher --url http://127.0.0.1:5015/devicestatus [--method PUT|POST] [--timeout-ms MS]
//             [--quiet] (FILE... | --fleet [--rate N/s] [--count N] [--concurrency N])
//
// FILE...  sends each file's content as it is, one after the other.
// --fleet  sends generated messages of one train unit (see fleet.h): --count messages
//          (default 10) at --rate messages per second (default 10; 0 means as fast as possible)
//          over --concurrency connections (default 1).
//
// Prints "<file or message N>: <status>" for every answer ("...: error: <reason>" when no answer
// came) unless --quiet, then a summary line with the count per status and the errors.
// Exit status: 0 when every request was answered 200 or 204, 1 otherwise, 2 on a wrong command
// line.
#include <curl/curl.h>
#include <fmt/format.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fleet.h"

namespace {

// Filled once by ParseArgs and only read afterwards, so the workers share it by reference without
// a lock. The initial values apply when an option is not given.
struct Options {
  std::string url;
  std::string method = "PUT";
  std::vector<std::string> files;
  bool fleet = false;
  // Zero switches pacing off in SendFleet, which also keeps it out of the division there.
  double rate = 10;
  uint64_t count = 10;
  unsigned concurrency = 1;
  // A long because libcurl reads this option as a long from a variadic argument list.
  long timeoutMs = 5000;
  bool quiet = false;
};

// The whole text must be consumed, so "10x" and an empty string give nullopt, as does a number too
// large for T. Both bounds are inclusive.
template <typename T>
std::optional<T> ParseNumber(std::string_view text, T min, T max) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max) {
    return std::nullopt;
  }
  return value;
}

// Returns the exit status, so that ParseArgs can report a problem and leave in one statement.
int Usage(const std::string& problem) {
  std::fprintf(stderr,
               "publisher: %s\n"
               "usage: publisher --url URL [--method PUT|POST] [--timeout-ms MS] [--quiet]\n"
               "                 (FILE... | --fleet [--rate N/s] [--count N] [--concurrency N])\n",
               problem.c_str());
  return 2;
}

// Parses the command line; returns an exit status on error.
std::optional<int> ParseArgs(int argc, char** argv, Options& options) {
  // Remembers that an option meant for generated messages was seen. The check has to wait until
  // after the loop because --fleet may come later on the command line.
  bool fleetOnly = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Advances i, so the loop does not look at the value again as an option or a file. The value
    // is taken as it is, even when it starts with "--".
    auto next = [&]() -> std::optional<std::string_view> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string_view(argv[++i]);
    };
    if (arg == "--url") {
      const auto v = next();
      if (!v || v->empty()) return Usage("--url needs a URL");
      options.url = *v;
    } else if (arg == "--method") {
      const auto v = next();
      if (!v || (*v != "PUT" && *v != "POST")) return Usage("--method must be PUT or POST");
      options.method = *v;
    } else if (arg == "--fleet") {
      options.fleet = true;
    } else if (arg == "--rate") {
      auto v = next();
      // Both "20/s" and "20" are accepted; the suffix must go first because ParseNumber rejects
      // trailing characters.
      if (v && v->ends_with("/s")) v->remove_suffix(2);
      const auto rate = v ? ParseNumber<double>(*v, 0, 1e6) : std::nullopt;
      if (!rate) return Usage("--rate needs a number of messages per second, e.g. 20/s");
      options.rate = *rate;
      fleetOnly = true;
    } else if (arg == "--count") {
      const auto v = next();
      const auto count = v ? ParseNumber<uint64_t>(*v, 1, 1'000'000'000) : std::nullopt;
      if (!count) return Usage("--count needs a positive number");
      options.count = *count;
      fleetOnly = true;
    } else if (arg == "--concurrency") {
      const auto v = next();
      const auto n = v ? ParseNumber<unsigned>(*v, 1, 1024) : std::nullopt;
      if (!n) return Usage("--concurrency needs a number from 1 to 1024");
      options.concurrency = *n;
      fleetOnly = true;
    } else if (arg == "--timeout-ms") {
      const auto v = next();
      const auto ms = v ? ParseNumber<long>(*v, 1, 3'600'000) : std::nullopt;
      if (!ms) return Usage("--timeout-ms needs a number of milliseconds");
      options.timeoutMs = *ms;
    } else if (arg == "--quiet") {
      options.quiet = true;
    } else if (arg.starts_with("--")) {
      return Usage("unknown option " + std::string(arg));
    } else {
      // Anything without a leading "--" counts as a file name, including an argument with a single
      // dash.
      options.files.emplace_back(arg);
    }
  }
  if (options.url.empty()) return Usage("--url is required");
  if (options.fleet && !options.files.empty()) return Usage("give files or --fleet, not both");
  if (!options.fleet && options.files.empty()) return Usage("give files or --fleet");
  if (!options.fleet && fleetOnly) {
    return Usage("--rate, --count and --concurrency go with --fleet");
  }
  return std::nullopt;
}

// Reporting the full size tells libcurl that the data was handled; a smaller number would abort
// the transfer with a write error. Without this callback the answer bodies would land on stdout
// among the result lines.
size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

// One connection: a curl handle that is reused for every request of one worker.
class Client {
 public:
  explicit Client(const Options& options) : handle_(curl_easy_init()) {
    headers_ = curl_slist_append(headers_, "Content-Type: application/json");
    // A header name with nothing after the colon removes that header. Otherwise libcurl may send
    // "Expect: 100-continue" for larger bodies and wait for the server before sending them.
    headers_ = curl_slist_append(headers_, "Expect:");
    curl_easy_setopt(handle_, CURLOPT_URL, options.url.c_str());
    // Replaces only the method word. The body comes from the POSTFIELDS options in Send, which
    // would otherwise make the request a POST.
    curl_easy_setopt(handle_, CURLOPT_CUSTOMREQUEST, options.method.c_str());
    curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, &Discard);
    curl_easy_setopt(handle_, CURLOPT_TIMEOUT_MS, options.timeoutMs);
    // Keeps libcurl from using signals for timeouts, which matters because several workers run
    // transfers in separate threads.
    curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
    // libcurl keeps this pointer and writes to it during transfers, so the buffer has to live as
    // long as the handle.
    curl_easy_setopt(handle_, CURLOPT_ERRORBUFFER, error_);
  }
  ~Client() {
    // The handle goes first because it still refers to the header list, which libcurl does not
    // copy.
    curl_easy_cleanup(handle_);
    curl_slist_free_all(headers_);
  }
  // A copy would free the same handle and list twice, and its handle would write errors into the
  // other object's buffer.
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The answer status, or the reason why there was none.
  std::pair<long, std::string> Send(const std::string& body) {
    if (handle_ == nullptr) return {0, "cannot create an HTTP client"};
    // Clears the text of an earlier request, so that a failure without its own message falls back
    // to curl_easy_strerror.
    error_[0] = '\0';
    // libcurl does not copy the body; it must stay unchanged until curl_easy_perform returns. The
    // explicit size lets a file contain zero bytes.
    curl_easy_setopt(handle_, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(handle_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    const CURLcode code = curl_easy_perform(handle_);
    // An HTTP status such as 500 still arrives here as CURLE_OK. Only a transfer that failed, for
    // example by timeout, takes this branch, and its status 0 is what callers test for.
    if (code != CURLE_OK) {
      return {0, error_[0] != '\0' ? std::string(error_) : curl_easy_strerror(code)};
    }
    long status = 0;
    curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &status);
    return {status, ""};
  }

 private:
  CURL* handle_;
  curl_slist* headers_ = nullptr;
  char error_[CURL_ERROR_SIZE] = {};
};

// Collects the results of all workers. One mutex covers both the counts and the printing, so lines
// from different threads do not mix.
class Tally {
 public:
  explicit Tally(bool quiet) : quiet_(quiet) {}

  void Answer(const std::string& label, long status) {
    std::lock_guard lock(mutex_);
    ++perStatus_[status];
    // Quiet mode drops the line but not the count, so the summary and exit status are the same
    // either way.
    if (!quiet_) Print(fmt::format("{}: {}\n", label, status));
  }
  void Failure(const std::string& label, const std::string& reason) {
    std::lock_guard lock(mutex_);
    ++errors_;
    if (!quiet_) Print(fmt::format("{}: error: {}\n", label, reason));
  }

  // Prints the summary; true when every request was answered 200 or 204.
  bool Summary(std::chrono::steady_clock::duration elapsed) {
    std::lock_guard lock(mutex_);
    // Failures count as requests too: eight answers 200, one 503 and one failure print
    // "requests=10 200=8 503=1 errors=1" and return false.
    uint64_t total = errors_;
    bool allAccepted = errors_ == 0;
    std::string counts;
    for (const auto& [status, n] : perStatus_) {
      total += n;
      counts += fmt::format(" {}={}", status, n);
      if (status != 200 && status != 204) allAccepted = false;
    }
    const double seconds = std::chrono::duration<double>(elapsed).count();
    Print(fmt::format("summary: requests={}{} errors={} seconds={:.3f}\n", total, counts, errors_,
                      seconds));
    return allAccepted;
  }

 private:
  static void Print(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }

  std::mutex mutex_;
  bool quiet_;
  // Ordered by key, so the summary lists the statuses in ascending order.
  std::map<long, uint64_t> perStatus_;
  uint64_t errors_ = 0;
};

// Sends the files in the given order through one client. An unreadable file is counted as a
// failure, and the loop goes on with the next one.
void SendFiles(const Options& options, Tally& tally) {
  Client client(options);
  for (const std::string& file : options.files) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      tally.Failure(file, "cannot read the file");
      continue;
    }
    std::stringstream content;
    content << in.rdbuf();
    const auto [status, reason] = client.Send(content.str());
    if (status == 0) {
      tally.Failure(file, reason);
    } else {
      tally.Answer(file, status);
    }
  }
}

// Workers draw message numbers from a shared counter, wait until each is due, then send and record
// the result. A slow answer holds up only its own worker.
void SendFleet(const Options& options, Tally& tally) {
  const auto start = std::chrono::steady_clock::now();
  std::atomic<uint64_t> next{0};
  auto worker = [&] {
    Client client(options);
    while (true) {
      // The atomic increment gives each number to exactly one worker. Each worker stops at its
      // first number at or past the count.
      const uint64_t sequence = next.fetch_add(1);
      if (sequence >= options.count) return;
      if (options.rate > 0) {
        // Message n is due n/rate seconds after the start.
        const auto due = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                     std::chrono::duration<double>(sequence / options.rate));
        // At rate 10, message 25 is due 2.5 seconds after the start. Times are measured from the
        // common start, so delays do not add up, and a late worker returns from the sleep at once
        // and catches up.
        std::this_thread::sleep_until(due);
      }
      // Built after the wait, so the timestamp shows the time of sending.
      const std::string body = publisher::FleetMessage(sequence, std::chrono::system_clock::now());
      const auto [status, reason] = client.Send(body);
      const std::string label = fmt::format("message {}", sequence + 1);
      if (status == 0) {
        tally.Failure(label, reason);
      } else {
        tally.Answer(label, status);
      }
    }
  };
  std::vector<std::thread> workers;
  // More threads than messages would have nothing to send.
  const unsigned n = static_cast<unsigned>(std::min<uint64_t>(options.concurrency, options.count));
  for (unsigned i = 0; i < n; ++i) workers.emplace_back(worker);
  // The threads hold references to locals of this function, so they must end before it returns.
  for (auto& t : workers) t.join();
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (const auto status = ParseArgs(argc, argv, options)) return *status;
  // Done before any worker starts, because curl_easy_init would otherwise do this setup itself,
  // possibly from several threads at once.
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    std::fprintf(stderr, "publisher: cannot initialise libcurl\n");
    return 1;
  }
  Tally tally(options.quiet);
  const auto start = std::chrono::steady_clock::now();
  if (options.fleet) {
    SendFleet(options, tally);
  } else {
    SendFiles(options, tally);
  }
  // Both send functions have finished their work by now, so the counts are final and every client
  // is gone before the global cleanup.
  const bool ok = tally.Summary(std::chrono::steady_clock::now() - start);
  curl_global_cleanup();
  return ok ? 0 : 1;
}
