// The real binary with TLS, client certificates and roles on its listener; the files start-up
// refuses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "harness.h"
#include "service.h"

namespace e2e {
namespace {

// Only a granted publisher's message reaches the CIP communicator; a reader's and a stranger's
// change nothing.
TEST(Security, OnlyAGrantedPublisherReachesTheCipCommunicator) {
  TempDir keys;
  const std::string pki = MakePki(keys);
  ASSERT_FALSE(pki.empty());
  RecordingServer cip(204);
  ServiceOptions options;
  options.cip_url = "http://127.0.0.1:" + std::to_string(cip.Port()) + "/cip";
  options.extra_yaml = kCpuLoadMap;
  options.server_yaml =
      "  tls:\n    certificate_file: " + pki + "/server.crt\n    key_file: " + pki +
      "/server.key\n    client_ca_file: " + pki + "/ca.crt\n    crl_file: " + pki +
      "/clients.crl\n  access:\n    publish:\n      client_names: "
      "[publisher.test.local]\n    read:\n      client_names: "
      "[reader.test.local]\n";
  auto service = StartService(options);
  ASSERT_TRUE(service->process->WaitForOutput("Started device_monitoring_logic"))
      << service->process->Stderr();
  const std::string url = "https://localhost:" + std::to_string(service->port);
  const ClientTls publisher{pki + "/ca.crt", pki + "/publisher.crt", pki + "/publisher.key"};
  const ClientTls reader{pki + "/ca.crt", pki + "/reader.crt", pki + "/reader.key"};
  const ClientTls revoked{pki + "/ca.crt", pki + "/revoked.crt", pki + "/revoked.key"};
  const ClientTls none{pki + "/ca.crt", "", ""};

  Response live;
  for (int i = 0; i < 500 && live.status != 200; ++i) {
    live = HttpRequest("GET", url + "/livez", "", &reader);
  }
  ASSERT_EQ(live.status, 200);
  EXPECT_EQ(HttpRequest("PUT", url + "/devicestatus", CpuMessage(150), &reader).status, 403);
  EXPECT_EQ(HttpRequest("PUT", url + "/devicestatus", CpuMessage(150), &revoked).status, 0);
  EXPECT_EQ(HttpRequest("PUT", url + "/devicestatus", CpuMessage(150), &none).status, 0);
  EXPECT_EQ(HttpRequest("PUT", url + "/devicestatus", CpuMessage(50), &publisher).status, 200);
  ASSERT_TRUE(cip.WaitForRequests(1));
  const auto delivered = cip.Requests();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_NE(delivered[0].body.find("\"A\":false"), std::string::npos) << delivered[0].body;
  const Response status = HttpRequest("GET", url + "/status", "", &reader);
  EXPECT_EQ(status.status, 200);
  EXPECT_NE(status.body.find("\"clientCertificatesRequired\":true"), std::string::npos);
  EXPECT_EQ(HttpRequest("GET", url + "/status", "", &publisher).status, 403);
  EXPECT_EQ(cip.Requests().size(), 1u);
}

TEST(Security, FilesThatCannotBeTrustedStopTheStart) {
  TempDir keys;
  const std::string pki = MakePki(keys);
  ASSERT_FALSE(pki.empty());
  ASSERT_EQ(chmod((pki + "/server.key").c_str(), 0644), 0);
  ServiceOptions options;
  options.server_yaml = "  tls:\n    certificate_file: " + pki +
                        "/server.crt\n    key_file: " + pki + "/server.key\n";
  auto service = StartService(options);
  EXPECT_EQ(service->process->Wait(), 2);
  const std::string err = service->process->Stderr();
  EXPECT_NE(err.find("server.key: readable by every user (mode 0644)"), std::string::npos) << err;
  const std::string stop = "unable to load the listeners' TLS and access files\n";
  ASSERT_GE(err.size(), stop.size());
  EXPECT_EQ(err.substr(err.size() - stop.size()), stop);
}

// A server certificate 20 days from its end turns the Checkmk service "TLS certificates" to WARN
// and shows as "warn" in /status; a reload with its successor (SIGHUP) turns both back to OK and
// is recorded in the history.
TEST(Security, ACertificateNearItsEndWarnsUntilAReloadTakesItsSuccessor) {
  TempDir keys;
  const std::string pki = MakePki(keys);
  ASSERT_FALSE(pki.empty());
  const std::string live = keys.path() + "/live";
  ASSERT_TRUE(std::filesystem::create_directory(live));
  const auto copy = [&](const char* from, const char* to) {
    std::filesystem::copy_file(pki + "/" + from, live + "/" + to,
                               std::filesystem::copy_options::overwrite_existing);
  };
  copy("soon.crt", "server.crt");
  copy("soon.key", "server.key");
  TempDir spool;
  ServiceOptions options;
  options.cip_url = "http://127.0.0.1:" + std::to_string(FreePort()) + "/cip";
  options.spool_directory = spool.path();
  options.server_yaml = "  tls:\n    certificate_file: " + live +
                        "/server.crt\n    key_file: " + live + "/server.key\n";
  auto service = StartService(options);
  ASSERT_TRUE(service->process->WaitForOutput("Started device_monitoring_logic"))
      << service->process->Stderr();
  const std::string checks = spool.path() + "/60_device_monitoring_logic_local.txt";
  EXPECT_THAT(WaitForFileWith(checks, "\"TLS certificates\""),
              ::testing::HasSubstr(
                  "\n1 \"TLS certificates\" days_left=19 CN=localhost (server) 19 days left\n"));
  const ClientTls client{pki + "/ca.crt", "", ""};
  const std::string status = "https://localhost:" + std::to_string(service->port) + "/status";
  Response before = HttpRequest("GET", status, "", &client);
  ASSERT_EQ(before.status, 200);
  EXPECT_THAT(before.body, ::testing::HasSubstr(R"("use":"server","subject":"CN=localhost")"));
  EXPECT_THAT(before.body, ::testing::HasSubstr(R"("daysLeft":19,"state":"warn")"));

  copy("server.crt", "server.crt");
  copy("server.key", "server.key");
  service->process->Signal(SIGHUP);
  ASSERT_TRUE(service->process->WaitForOutput("TLS material reloaded, 2 files"))
      << service->process->Stdout();
  EXPECT_THAT(WaitForFileWith(checks, "0 \"TLS certificates\""),
              ::testing::HasSubstr("0 \"TLS certificates\" days_left="));
  const Response after = HttpRequest("GET", status, "", &client);
  ASSERT_EQ(after.status, 200);
  EXPECT_THAT(after.body, ::testing::HasSubstr(R"("state":"ok")"));
  EXPECT_THAT(after.body, ::testing::Not(::testing::HasSubstr(R"("state":"warn")")));
  EXPECT_THAT(after.body,
              ::testing::HasSubstr(R"("kind":"reload","text":"TLS material reloaded, 2 files")"));
}

}  // namespace
}  // namespace e2e
