// Many publishers at once against a slow CIP communicator, through the real binary: every request
// is answered, every accepted message leads to exactly one calculation cycle and one delivery,
// and the probes keep answering meanwhile.
//
// The default run is short. bench/reliability/load.sh runs the same test at full size:
//   DML_LOAD_PUBLISHERS (default 100)  concurrent publishers, each on its own connection
//   DML_LOAD_SECONDS    (default 3)    how long the publishers keep sending
//   DML_LOAD_CIP_DELAY_MS (default 5)  how long the CIP communicator takes per answer
// and prints one "load:" line with the figures.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "service.h"

namespace e2e {
namespace {

long EnvNumber(const char* name, long fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return fallback;
  char* end = nullptr;
  const long n = std::strtol(value, &end, 10);
  return (*end == '\0' && n > 0) ? n : fallback;
}

std::size_t Discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

// One kept-alive connection; answers the status, or 0 with the reason when there was none.
class Connection {
 public:
  Connection() : curl_(curl_easy_init()) {
    headers_ = curl_slist_append(headers_, "Expect:");
    headers_ = curl_slist_append(headers_, "Content-Type: application/json");
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, 300000L);
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, Discard);
    curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, error_);
  }
  ~Connection() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(curl_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  long Send(const char* method, const std::string& url, const std::string* body,
            std::string* reason) {
    error_[0] = '\0';
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, method);
    if (body != nullptr) {
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body->data());
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    } else {
      curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
    }
    const CURLcode code = curl_easy_perform(curl_);
    if (code != CURLE_OK) {
      *reason = error_[0] != '\0' ? error_ : curl_easy_strerror(code);
      return 0;
    }
    long status = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }

 private:
  CURL* curl_;
  curl_slist* headers_ = nullptr;
  char error_[CURL_ERROR_SIZE] = {};
};

// The peak resident memory of a process in KiB, from /proc.
long PeakRssKib(pid_t pid) {
  const std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  const std::size_t at = status.find("VmHWM:");
  return at == std::string::npos ? -1 : std::strtol(status.c_str() + at + 6, nullptr, 10);
}

double Percentile(std::vector<double> sorted, double p) {
  if (sorted.empty()) return 0;
  std::sort(sorted.begin(), sorted.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[at];
}

TEST(Load, ManyPublishersAgainstASlowCipCommunicator) {
  const long publishers = EnvNumber("DML_LOAD_PUBLISHERS", 100);
  const long seconds = EnvNumber("DML_LOAD_SECONDS", 3);
  const long cipDelayMs = EnvNumber("DML_LOAD_CIP_DELAY_MS", 5);

  // Each publisher holds a descriptor here and one in the service (which inherits the limit).
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  const auto needed = static_cast<rlim_t>(2 * publishers + 256);
  if (limit.rlim_cur < needed && limit.rlim_max >= needed) {
    limit.rlim_cur = needed;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  }
  ASSERT_GE(limit.rlim_cur, needed) << "too few file descriptors for this many publishers";
  curl_global_init(CURL_GLOBAL_DEFAULT);

  RecordingServer cip(204);
  cip.SetDelay(std::chrono::milliseconds(cipDelayMs));
  ServiceOptions options;
  options.cip_url = "http://127.0.0.1:" + std::to_string(cip.Port()) + "/cip";
  options.extra_yaml = kCpuLoadMap;
  auto s = StartService(options);
  ASSERT_TRUE(WaitReady(*s));

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::atomic<bool> publishing{true};
  std::mutex mutex;
  std::map<long, std::size_t> answers;  // status -> count
  std::map<std::string, std::size_t> failures;
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(publishers));
  for (long p = 0; p < publishers; ++p) {
    threads.emplace_back([&, p] {
      Connection connection;
      const std::string url = s->Url("/devicestatus");
      for (long n = 0; std::chrono::steady_clock::now() < deadline; ++n) {
        const std::string body = CpuMessage(static_cast<int>((p + n) % 500));
        std::string reason;
        const long status = connection.Send("PUT", url, &body, &reason);
        std::lock_guard lock(mutex);
        if (status == 0) {
          ++failures[reason];
        } else {
          ++answers[status];
        }
      }
    });
  }

  // The probes, every 5 ms on one kept-alive connection, for as long as publishers are busy.
  std::vector<double> probeMs;
  std::size_t probeFailures = 0;
  std::thread prober([&] {
    Connection connection;
    for (int i = 0; publishing.load(); ++i) {
      const auto start = std::chrono::steady_clock::now();
      std::string reason;
      const long status =
          connection.Send("GET", s->Url(i % 2 == 0 ? "/livez" : "/readyz"), nullptr, &reason);
      const auto end = std::chrono::steady_clock::now();
      if (status == 200) {
        probeMs.push_back(std::chrono::duration<double, std::milli>(end - start).count());
      } else {
        ++probeFailures;
      }
      std::this_thread::sleep_until(start + std::chrono::milliseconds(5));
    }
  });

  for (auto& t : threads) t.join();
  publishing = false;
  prober.join();

  std::size_t accepted = answers.count(200) != 0 ? answers[200] : 0;
  std::size_t total = 0;
  for (const auto& [status, n] : answers) total += n;
  for (const auto& [reason, n] : failures) {
    ADD_FAILURE() << n << " request(s) without an answer: " << reason;
    total += n;
  }
  EXPECT_EQ(accepted, total) << "every request is accepted";
  EXPECT_GT(accepted, 0u);
  EXPECT_EQ(probeFailures, 0u);

  // Every accepted message has been taken by the loader when its answer came; its cycle and its
  // delivery follow. A last message after them all: the chain keeps the order, so once its
  // delivery has come, every earlier one has.
  EXPECT_EQ(HttpRequest("PUT", s->Url("/devicestatus"), CpuMessage(0)).status, 200);
  EXPECT_TRUE(cip.WaitForRequests(accepted + 1, std::chrono::seconds(60)));
  const std::string done = "Calculations done. Triggering send.";
  EXPECT_TRUE(s->process->WaitForOutputCount(done, accepted + 1, std::chrono::seconds(60)));
  const std::string out = s->process->Stdout();
  const std::size_t cycles = CountOf(out, done) - 1;
  const std::size_t received = CountOf(out, "msg=\"Received device status message\"") - 1;
  const std::size_t delivered = cip.Requests().size() - 1;
  EXPECT_EQ(received, total);
  EXPECT_EQ(cycles, accepted) << "one calculation cycle per accepted message";
  EXPECT_EQ(delivered, accepted) << "one delivery per calculation cycle";
  EXPECT_EQ(HttpRequest("GET", s->Url("/livez")).status, 200);

  std::printf(
      "load: publishers=%ld seconds=%ld cip_delay_ms=%ld requests=%zu accepted=%zu cycles=%zu "
      "delivered=%zu probes=%zu probe_p50_ms=%.3f probe_p99_ms=%.3f probe_max_ms=%.3f "
      "service_peak_rss_kib=%ld\n",
      publishers, seconds, cipDelayMs, total, accepted, cycles, delivered, probeMs.size(),
      Percentile(probeMs, 0.5), Percentile(probeMs, 0.99), Percentile(probeMs, 1.0),
      PeakRssKib(s->process->pid()));
  std::fflush(stdout);
  curl_global_cleanup();
}

}  // namespace
}  // namespace e2e
