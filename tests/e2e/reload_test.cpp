// SIGHUP reloads the listeners' TLS material and tokens in the real binary: nothing in flight is
// lost or refused, a bad set is kept out whole, a token removed from its file is refused from then
// on, and a rotated server certificate goes to new connections while open ones keep theirs.
//
// The flow test prints one "reload:" line with its figures (bench/tls/reload.sh runs it).
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "service.h"

namespace e2e {
namespace {

// Puts a copy of `from` at `to` with the given mode, replacing what was there.
void Install(const std::string& from, const std::string& to, std::filesystem::perms mode) {
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(to, mode);
}

// The server's certificate and key in live/, as the service's configuration names them: the
// ECDSA pair ("server") or the RSA one ("server-rsa") of the test PKI.
void InstallServerPair(const std::string& pki, const std::string& live, const std::string& pair) {
  using std::filesystem::perms;
  Install(pki + "/" + pair + ".crt", live + "/server.crt",
          perms::owner_read | perms::owner_write | perms::group_read | perms::others_read);
  Install(pki + "/" + pair + ".key", live + "/server.key", perms::owner_read | perms::owner_write);
}

std::size_t Discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

struct Answer {
  long status = 0;    // 0: no answer
  std::string error;  // why there was none
  bool newConnection = false;
  std::string keyAlgorithm;  // of the server's certificate, on a new connection
};

// An https client on one kept-alive connection, with the test CA and optionally a client
// certificate.
class Client {
 public:
  explicit Client(const ClientTls& tls) : curl_(curl_easy_init()) {
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, 30000L);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, Discard);
    curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, error_);
    curl_easy_setopt(curl_, CURLOPT_CAINFO, tls.ca.c_str());
    curl_easy_setopt(curl_, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(curl_, CURLOPT_CERTINFO, 1L);
    if (!tls.certificate.empty()) {
      curl_easy_setopt(curl_, CURLOPT_SSLCERT, tls.certificate.c_str());
      curl_easy_setopt(curl_, CURLOPT_SSLKEY, tls.key.c_str());
    }
  }
  ~Client() { curl_easy_cleanup(curl_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // PUTs body to url; fresh: on a new connection. token: sent as "Authorization: Bearer".
  Answer Put(const std::string& url, const std::string& body, bool fresh = false,
             const std::string& token = "") {
    Answer answer;
    error_[0] = '\0';
    curl_slist* headers = curl_slist_append(nullptr, "Expect:");
    headers = curl_slist_append(headers, "Content-Type: application/json");
    if (!token.empty())
      headers = curl_slist_append(headers, ("Authorization: Bearer " + token).c_str());
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, "PUT");
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl_, CURLOPT_FRESH_CONNECT, fresh ? 1L : 0L);
    const CURLcode code = curl_easy_perform(curl_);
    curl_slist_free_all(headers);
    if (code != CURLE_OK) {
      answer.error = error_[0] != '\0' ? error_ : curl_easy_strerror(code);
      return answer;
    }
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &answer.status);
    long connects = 0;
    curl_easy_getinfo(curl_, CURLINFO_NUM_CONNECTS, &connects);
    answer.newConnection = connects > 0;
    curl_certinfo* certificates = nullptr;
    if (answer.newConnection &&
        curl_easy_getinfo(curl_, CURLINFO_CERTINFO, &certificates) == CURLE_OK &&
        certificates != nullptr && certificates->num_of_certs > 0) {
      constexpr std::string_view kKey = "Public Key Algorithm:";
      for (curl_slist* line = certificates->certinfo[0]; line != nullptr; line = line->next) {
        const std::string_view text(line->data);
        if (text.starts_with(kKey)) answer.keyAlgorithm = text.substr(kKey.size());
      }
    }
    return answer;
  }

 private:
  CURL* curl_;
  char error_[CURL_ERROR_SIZE] = {};
};

// How many reloads the flow test makes: 50, or DML_RELOADS (0: none, the same flow as a
// reference).
int ReloadCount() {
  const char* value = std::getenv("DML_RELOADS");
  if (value == nullptr || *value == '\0') return 50;
  char* end = nullptr;
  const long n = std::strtol(value, &end, 10);
  return *end == '\0' && n >= 0 && n <= 100 ? static_cast<int>(n) : 50;
}

// The key algorithms the two server pairs present.
constexpr const char* kEcdsa = "id-ecPublicKey";
constexpr const char* kRsa = "rsaEncryption";

// What a publisher's answers came to.
struct Tally {
  std::mutex mutex;
  std::map<long, std::size_t> answers;  // status -> count
  std::map<std::string, std::size_t> failures;
  std::vector<double> keptMs, newMs;  // answer delays on a kept and on a new connection
};

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5)];
}

// The durations that the reload lines "TLS material reloaded, N files (T ms)" give.
std::vector<double> ReloadDurationsMs(const std::string& out) {
  std::vector<double> durations;
  const std::string line = "TLS material reloaded, ";
  for (std::size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) {
    const std::size_t open = out.find('(', at);
    if (open != std::string::npos)
      durations.push_back(std::strtod(out.c_str() + open + 1, nullptr));
  }
  return durations;
}

// 50 reloads while 1,000 messages flow through a TLS listener with client certificates; each
// reload but one rotates the server's certificate, one is a bad set (a key that every user may
// read) and is kept out. Every message is answered 200 and leads to exactly one delivery.
TEST(Reload, FiftyReloadsWhileAThousandMessagesFlow) {
  constexpr int kPublishers = 4;
  constexpr int kMessagesEach = 250;
  constexpr int kMessages = kPublishers * kMessagesEach;
  // bench/tls/reload.sh runs it with DML_RELOADS=0 too: the same flow without reloads.
  const int reloads = ReloadCount();
  const int badReload = reloads / 2;  // none without reloads
  TempDir keys;
  const std::string pki = MakePki(keys);
  ASSERT_FALSE(pki.empty());
  const std::string live = keys.path() + "/live";
  std::filesystem::create_directory(live);
  InstallServerPair(pki, live, "server");
  curl_global_init(CURL_GLOBAL_DEFAULT);

  RecordingServer cip(204);
  ServiceOptions options;
  options.cip_url = "http://127.0.0.1:" + std::to_string(cip.Port()) + "/cip";
  options.extra_yaml = kCpuLoadMap;
  options.server_yaml =
      "  tls:\n    certificate_file: " + live + "/server.crt\n    key_file: " + live +
      "/server.key\n    client_ca_file: " + pki + "/ca.crt\n    crl_file: " + pki +
      "/clients.crl\n  access:\n    publish:\n      client_names: "
      "[publisher.test.local]\n    read:\n      client_names: [reader.test.local]\n";
  auto service = StartService(options);
  ASSERT_TRUE(service->process->WaitForOutput("Started device_monitoring_logic"))
      << service->process->Stderr();
  const std::string url = "https://localhost:" + std::to_string(service->port) + "/devicestatus";
  const ClientTls publisher{pki + "/ca.crt", pki + "/publisher.crt", pki + "/publisher.key"};

  Tally tally;
  std::atomic<int> answered{0};
  std::vector<std::thread> publishers;
  for (int p = 0; p < kPublishers; ++p) {
    publishers.emplace_back([&, p] {
      Client client(publisher);
      for (int n = 0; n < kMessagesEach; ++n) {
        const auto start = std::chrono::steady_clock::now();
        // Every 20th message on a new connection, which takes the context in use then (about one
        // a reload).
        const Answer answer =
            client.Put(url, CpuMessage((p * kMessagesEach + n) % 500), n % 20 == 0);
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();
        std::lock_guard lock(tally.mutex);
        if (answer.status == 0) {
          ++tally.failures[answer.error];
        } else {
          ++tally.answers[answer.status];
          (answer.newConnection ? tally.newMs : tally.keptMs).push_back(ms);
        }
        ++answered;
      }
    });
  }

  // Reload k once about k/50 of the messages have been answered, while the publishers go on.
  std::string pairInUse = "server";
  std::size_t taken = 0;
  for (int k = 1; k <= reloads; ++k) {
    while (answered.load() < k * (kMessages - 50) / reloads) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (k == badReload) {
      ASSERT_EQ(chmod((live + "/server.key").c_str(), 0644), 0);
      service->process->Signal(SIGHUP);
      ASSERT_TRUE(service->process->WaitForOutput("TLS material not reloaded"));
      ASSERT_EQ(chmod((live + "/server.key").c_str(), 0600), 0);
      // The old set serves on: a new connection gets the certificate of the last good reload.
      Client fresh(publisher);
      const Answer answer = fresh.Put(url, CpuMessage(1));
      EXPECT_EQ(answer.status, 200) << answer.error;
      EXPECT_EQ(answer.keyAlgorithm, pairInUse == "server" ? kEcdsa : kRsa);
      std::lock_guard lock(tally.mutex);
      ++tally.answers[answer.status];
      continue;
    }
    pairInUse = pairInUse == "server" ? "server-rsa" : "server";
    InstallServerPair(pki, live, pairInUse);
    service->process->Signal(SIGHUP);
    ASSERT_TRUE(service->process->WaitForOutputCount("TLS material reloaded", ++taken, 30s));
  }
  for (std::thread& t : publishers) t.join();

  std::size_t total = 0;
  for (const auto& [status, n] : tally.answers) total += n;
  for (const auto& [reason, n] : tally.failures) {
    ADD_FAILURE() << n << " message(s) without an answer: " << reason;
    total += n;
  }
  const std::size_t accepted = tally.answers.count(200) != 0 ? tally.answers[200] : 0;
  EXPECT_EQ(accepted, total) << "every message is answered 200";
  EXPECT_EQ(total, kMessages + (badReload > 0 ? 1u : 0u));

  // A last message: the chain keeps the order, so once its delivery has come, every earlier one
  // has. One delivery per message, none lost, none twice.
  Client last(publisher);
  EXPECT_EQ(last.Put(url, CpuMessage(0)).status, 200);
  EXPECT_TRUE(cip.WaitForRequests(accepted + 1, 60s));
  EXPECT_EQ(cip.Requests().size(), accepted + 1);
  const std::string done = "Calculations done. Triggering send.";
  EXPECT_TRUE(service->process->WaitForOutputCount(done, accepted + 1, 60s));
  const std::string out = service->process->Stdout();
  EXPECT_EQ(CountOf(out, "msg=\"Received device status message\""), accepted + 1);
  EXPECT_EQ(CountOf(out, done), accepted + 1);
  EXPECT_EQ(cip.Requests().size(), accepted + 1);
  EXPECT_EQ(CountOf(out, "TLS material reloaded, 4 files"), taken);
  EXPECT_EQ(CountOf(out, "TLS material not reloaded"), badReload > 0 ? 1u : 0u);
  if (badReload > 0) {
    EXPECT_EQ(taken, reloads - 1u);
    EXPECT_NE(out.find("server.key: readable by every user (mode 0644)"), std::string::npos);
  }

  const std::vector<double> durations = ReloadDurationsMs(out);
  std::printf(
      "reload: reloads=%d messages=%zu answered_200=%zu reload_p50_ms=%.1f reload_max_ms=%.1f "
      "kept_p50_ms=%.2f kept_p99_ms=%.2f kept_max_ms=%.2f new_p50_ms=%.2f new_max_ms=%.2f\n",
      reloads, total, accepted, Percentile(durations, 0.5), Percentile(durations, 1.0),
      Percentile(tally.keptMs, 0.5), Percentile(tally.keptMs, 0.99), Percentile(tally.keptMs, 1.0),
      Percentile(tally.newMs, 0.5), Percentile(tally.newMs, 1.0));
  std::fflush(stdout);
  curl_global_cleanup();
}

// A token removed from its file is refused after the reload, also on a connection opened before
// it, and a new one is accepted; a rotated server certificate goes to new connections while the
// open one keeps working.
TEST(Reload, TokensAndTheServerCertificateChangeWithoutARestart) {
  TempDir keys;
  const std::string pki = MakePki(keys);
  ASSERT_FALSE(pki.empty());
  const std::string live = keys.path() + "/live";
  std::filesystem::create_directory(live);
  InstallServerPair(pki, live, "server");
  const std::string tokens = live + "/publish.tokens";
  const std::string oldToken(40, 'a');
  const std::string newToken(40, 'b');
  using std::filesystem::perms;
  WriteFile(tokens, "# publishers\n" + oldToken + "\n");
  std::filesystem::permissions(tokens, perms::owner_read | perms::owner_write);
  curl_global_init(CURL_GLOBAL_DEFAULT);

  RecordingServer cip(204);
  ServiceOptions options;
  options.cip_url = "http://127.0.0.1:" + std::to_string(cip.Port()) + "/cip";
  options.extra_yaml = kCpuLoadMap;
  options.server_yaml = "  tls:\n    certificate_file: " + live +
                        "/server.crt\n    key_file: " + live +
                        "/server.key\n  access:\n    publish:\n      token_files: [" + tokens +
                        "]\n    read:\n      token_files: [" + pki + "/read.tokens]\n";
  auto service = StartService(options);
  ASSERT_TRUE(service->process->WaitForOutput("Started device_monitoring_logic"))
      << service->process->Stderr();
  const std::string url = "https://localhost:" + std::to_string(service->port) + "/devicestatus";
  const ClientTls anonymous{pki + "/ca.crt", "", ""};

  Client open(anonymous);
  Answer answer = open.Put(url, CpuMessage(10), false, oldToken);
  EXPECT_EQ(answer.status, 200) << answer.error;
  EXPECT_EQ(answer.keyAlgorithm, kEcdsa);
  EXPECT_EQ(open.Put(url, CpuMessage(10), false, newToken).status, 401);

  WriteFile(tokens, "# publishers\n" + newToken + "\n");
  InstallServerPair(pki, live, "server-rsa");
  service->process->Signal(SIGHUP);
  ASSERT_TRUE(service->process->WaitForOutput("TLS material reloaded, 4 files"))
      << service->process->Stdout();

  // The open connection: still on the old certificate, and the tokens as reloaded.
  answer = open.Put(url, CpuMessage(20), false, oldToken);
  EXPECT_EQ(answer.status, 401);
  EXPECT_FALSE(answer.newConnection);
  answer = open.Put(url, CpuMessage(20), false, newToken);
  EXPECT_EQ(answer.status, 200) << answer.error;
  EXPECT_FALSE(answer.newConnection);

  // New connections: the rotated certificate.
  Client fresh(anonymous);
  answer = fresh.Put(url, CpuMessage(30), false, newToken);
  EXPECT_EQ(answer.status, 200) << answer.error;
  EXPECT_TRUE(answer.newConnection);
  EXPECT_EQ(answer.keyAlgorithm, kRsa);
  EXPECT_EQ(Client(anonymous).Put(url, CpuMessage(30), false, oldToken).status, 401);
  EXPECT_TRUE(cip.WaitForRequests(3));
  EXPECT_EQ(cip.Requests().size(), 3u);
  curl_global_cleanup();
}

}  // namespace
}  // namespace e2e
