// The real binary delivering to a CIP communicator over https: the stand-in serves TLS with
// certificates of the test PKI, and every certificate the service must refuse stops the delivery
// with a readable reason.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "harness.h"
#include "service.h"

namespace e2e {
namespace {

constexpr char kSendFailed[] = "failed to send content to HAL layer";

// The stand-in communicator on https with the certificate NAME.crt of pki (and client
// certificates required when clientCa is given).
struct Standin {
  // Returns early when the process does not report its address, leaving port at 0. A constructor
  // cannot use ASSERT, so each test checks the port before it goes on.
  Standin(const std::string& pki, const std::string& name, bool clientCa) {
    std::vector<std::string> argv = {CIP_STANDIN_PATH,    "--print-authorization",
                                     "--tls-certificate", pki + "/" + name + ".crt",
                                     "--tls-key",         pki + "/" + name + ".key"};
    if (clientCa) {
      argv.push_back("--tls-client-ca");
      argv.push_back(pki + "/ca.crt");
    }
    process = std::make_unique<Process>(argv, std::vector<std::string>{});
    if (!process->WaitForOutput("listening on 127.0.0.1:")) return;
    const std::string out = process->Stdout();
    const std::size_t at = out.find("127.0.0.1:") + 10;
    port = std::stoi(out.substr(at, out.find('\n', at) - at));
  }
  // Ends the stand-in and gives its summary lines.
  std::string Stop() {
    // The order counts: the summary is complete only once the process has ended, so stderr is read
    // after Wait.
    process->Signal(SIGTERM);
    process->Wait();
    return process->Stderr();
  }
  std::unique_ptr<Process> process;
  int port = 0;
};

// The service towards standin at host, with the CIP lines `tls` (indented by four) and more.
std::unique_ptr<RunningService> StartTowards(const Standin& standin, const std::string& host,
                                             const std::string& tls, const std::string& more = "") {
  ServiceOptions options;
  options.cip_url = "https://" + host + ":" + std::to_string(standin.port) + "/cip";
  options.extra_yaml = std::string(kCpuLoadMap) + "  tls:\n" + tls + more;
  return StartService(options);
}

TEST(CipTls, DeliversEveryFieldWithTheTokenOverOneKeptConnection) {
  TempDir keys;
  const std::string pki = MakePki(keys);
  ASSERT_FALSE(pki.empty());
  Standin cip(pki, "server", /*clientCa=*/true);
  ASSERT_NE(cip.port, 0);
  auto service = StartTowards(cip, "localhost",
                              "    ca_file: " + pki + "/ca.crt\n    certificate_file: " + pki +
                                  "/cip-client.crt\n    key_file: " + pki + "/cip-client.key\n",
                              "  token_file: " + pki + "/cip.tokens\n");
  ASSERT_TRUE(WaitReady(*service)) << service->process->Stderr();

  constexpr int kMessages = 5;
  // Loads alternate 50, 150, 50, 150, 50, so both values of A have to turn up and no two
  // neighbouring messages are equal.
  for (int i = 0; i < kMessages; ++i) {
    ASSERT_EQ(
        HttpRequest("PUT", service->Url("/devicestatus"), CpuMessage(i % 2 == 0 ? 50 : 150)).status,
        200);
  }
  ASSERT_TRUE(cip.process->WaitForOutputCount("PUT /cip ", kMessages))
      << cip.process->Stdout() << service->process->Stdout();
  const std::string received = cip.process->Stdout();
  // Typed as over http: booleans, not strings.
  EXPECT_NE(received.find("\"A\":false"), std::string::npos) << received;
  EXPECT_NE(received.find("\"A\":true"), std::string::npos) << received;
  // Drops the first line of the token file and the final newline, which leaves the bare token only
  // as long as the file has exactly one line before it.
  std::string token = ReadFile(pki + "/cip.tokens");
  token = token.substr(token.find('\n') + 1);
  token.pop_back();
  // The newline in the pattern ends the token, so a header with anything after it would not count.
  // All five requests must carry the header, not just the first on the connection.
  EXPECT_EQ(CountOf(received, "authorization: Bearer " + token + "\n"),
            static_cast<std::size_t>(kMessages))
      << received;
  const std::string status = HttpRequest("GET", service->Url("/status")).body;
  EXPECT_NE(status.find("\"failed\":0"), std::string::npos) << status;
  EXPECT_EQ(status.find(token), std::string::npos) << "the token shows in /status";
  EXPECT_EQ(service->process->Stdout().find(token), std::string::npos) << "the token is logged";
  EXPECT_NE(cip.Stop().find("1 connections, 1 TLS handshakes"), std::string::npos);
}

// Each: nothing delivered, every message's failure logged with the reason and shown in /status.
TEST(CipTls, CertificatesThatDoNotVerifyDeliverNothing) {
  TempDir keys;
  const std::string pki = MakePki(keys);
  ASSERT_FALSE(pki.empty());
  struct Case {
    std::string certificate;  // the stand-in's
    std::string host;
    bool clientCa;
    std::string reason;
  };
  // The certificate wrong-name comes twice because a host name and an IP address are verified
  // separately and give different reasons. In the last case the server certificate is the one that
  // works in the test above; only the client certificate is absent.
  const std::vector<Case> cases = {
      {"wrong-name", "localhost", false, "certificate verify failed: hostname mismatch"},
      {"wrong-name", "127.0.0.1", false, "certificate verify failed: IP address mismatch"},
      {"foreign-server", "localhost", false,
       "certificate verify failed: unable to get local issuer certificate"},
      {"server-expired", "localhost", false, "certificate verify failed: certificate has expired"},
      // Without a client certificate of its own the service is refused (with TLS 1.3 after its
      // side of the handshake has ended).
      {"server", "localhost", true, "certificate required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.certificate + " at " + c.host);
    Standin cip(pki, c.certificate, c.clientCa);
    ASSERT_NE(cip.port, 0);
    auto service = StartTowards(cip, c.host, "    ca_file: " + pki + "/ca.crt\n");
    ASSERT_TRUE(WaitReady(*service)) << service->process->Stderr();
    // Both messages are still answered 200, since a refused certificate affects the delivery and
    // not the intake.
    for (const int load : {50, 150}) {
      ASSERT_EQ(HttpRequest("PUT", service->Url("/devicestatus"), CpuMessage(load)).status, 200);
    }
    ASSERT_TRUE(service->process->WaitForOutputCount(kSendFailed, 2)) << service->process->Stdout();
    const std::string log = service->process->Stdout();
    EXPECT_NE(log.find(c.reason), std::string::npos) << log;
    const std::string status = HttpRequest("GET", service->Url("/status")).body;
    EXPECT_NE(status.find("\"failed\":2"), std::string::npos) << status;
    EXPECT_NE(status.find(c.reason), std::string::npos) << status;
    EXPECT_EQ(cip.process->Stdout().find("PUT "), std::string::npos) << cip.process->Stdout();
  }
}

// Settings that cannot work stop the start with a clear error.
TEST(CipTls, SettingsThatCannotWorkStopTheStart) {
  TempDir keys;
  const std::string pki = MakePki(keys);
  ASSERT_FALSE(pki.empty());
  // Same content as the working key, so the mode is the only thing that can be refused. chmod sets
  // it explicitly because the mode of a new file depends on the umask.
  const std::string open = pki + "/cip-client-open.key";
  WriteFile(open, ReadFile(pki + "/cip-client.key"));
  ASSERT_EQ(chmod(open.c_str(), 0644), 0);
  // Mode 0600 keeps the permissions out of the question: what stops the start has to be the
  // content, a comment line that does not count as a token.
  const std::string empty = pki + "/empty.tokens";
  WriteFile(empty, "# no token\n");
  ASSERT_EQ(chmod(empty.c_str(), 0600), 0);
  const std::string ca = "  tls:\n    ca_file: " + pki + "/ca.crt\n";
  // The certificate is a name inside pki but the key is a full path, so a case can pair
  // cip-client.crt with the copy in `open` or with the key of another certificate.
  const auto client = [&](const std::string& certificate, const std::string& key) {
    return ca + "    certificate_file: " + pki + "/" + certificate + "\n    key_file: " + key +
           "\n";
  };
  struct Case {
    std::string url, yaml, error;
  };
  // Each case holds one mistake and the part of the error that names it. Nothing needs to listen
  // on port 1, because the service has to stop before it delivers anything. In the third case the
  // user and password in the URL compete with the token for the same header.
  const std::vector<Case> cases = {
      {"https://localhost:1/cip", "",
       "cip_communicator_config: an https cip_communicator_url needs cip_communicator_config.tls"},
      {"http://localhost:1/cip", ca,
       "cip_communicator_config: tls is given but cip_communicator_url is not an https URL"},
      {"https://u:p@localhost:1/cip", ca + "  token_file: " + pki + "/cip.tokens\n",
       "would both send the Authorization header"},
      {"https://localhost:1/cip", "  tls:\n    ca_file: " + pki + "/none.crt\n",
       "cip_communicator_config.tls: ca_file " + pki + "/none.crt: cannot open the file"},
      {"https://localhost:1/cip", client("cip-client.crt", open),
       "cip-client-open.key: readable by every user (mode 0644)"},
      {"https://localhost:1/cip", client("cip-client.crt", pki + "/server.key"),
       "does not match certificate_file"},
      {"https://localhost:1/cip", client("expired.crt", pki + "/expired.key"),
       "certificate_file " + pki +
           "/expired.crt: the certificate (CN=publisher.test.local) has "
           "expired"},
      {"http://localhost:1/cip", "  token_file: " + empty + "\n",
       "cip_communicator_config: token_file " + empty + ": no token in the file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + "\n" + c.yaml);
    ServiceOptions options;
    options.cip_url = c.url;
    options.extra_yaml = c.yaml;
    auto service = StartService(options);
    // No signal is sent: the service has to end by itself with status 2. Waiting first also means
    // that the error text is complete when stderr is read.
    EXPECT_EQ(service->process->Wait(), 2);
    const std::string err = service->process->Stderr();
    EXPECT_NE(err.find(c.error), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace e2e
