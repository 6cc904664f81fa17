// The reload of the listeners' TLS material and tokens, on files of a test PKI made by
// scripts/make-test-pki.sh: the new set is taken by both listeners only when all of it loads,
// else both keep the set in use, and the outcome and its one log line say which.
#include "app/reload.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "app/cip_client.h"
#include "app/routes.h"
#include "app/security.h"
#include "logging/capture.h"
#include "test_pki.h"

namespace app {
namespace {

namespace fs = std::filesystem;

// A copy of the test PKI in a directory of its own (each case spoils some of its files), with
// the files' modes.
class Pki {
 public:
  Pki() {
    std::string path = testing::TempDir() + "dml-reload-XXXXXX";
    if (TestPki().empty() || mkdtemp(path.data()) == nullptr) return;
    fs::copy(TestPki(), path, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    dir = path;
  }
  ~Pki() {
    std::error_code ignored;
    if (!dir.empty()) fs::remove_all(dir, ignored);
  }
  Pki(const Pki&) = delete;
  Pki& operator=(const Pki&) = delete;

  std::string File(const std::string& name) const { return dir + "/" + name; }
  bool Made() const { return !dir.empty(); }

 private:
  std::string dir;
};

// The main listener on TLS with client certificates and a CRL; the views on a listener of their
// own with a token file; the CIP communicator over https with a client certificate and a token:
// 10 files (the CA file serves both).
config::ServiceConfig TwoListeners(const Pki& pki) {
  config::ServiceConfig config;
  config::DeviceStatusServerConfig& server = config.DeviceStatusServer;
  server.Port = 5015;
  server.Tls = config::TlsConfig{};
  server.Tls->CertificateFile = pki.File("server.crt");
  server.Tls->KeyFile = pki.File("server.key");
  server.Tls->ClientCaFile = pki.File("ca.crt");
  server.Tls->CrlFile = pki.File("clients.crl");
  server.Access = config::AccessConfig{};
  server.Access->Publish = config::RoleGrants{};
  server.Access->Publish->ClientNames = {"publisher.test.local"};
  config::ViewsConfig& views = server.Views.emplace();
  views.Port = 5016;
  views.Tls = config::TlsConfig{};
  views.Tls->CertificateFile = pki.File("server-rsa.crt");
  views.Tls->KeyFile = pki.File("server-rsa.key");
  views.Access = config::AccessConfig{};
  views.Access->Read = config::RoleGrants{};
  views.Access->Read->TokenFiles = {pki.File("read.tokens")};
  config::CipCommunicatorConfig& cip = config.CipCommunicator;
  cip.CipCommunicatorURL = "https://127.0.0.1:5017/cip";
  cip.Tls.emplace().CaFile = pki.File("ca.crt");
  cip.Tls->CertificateFile = pki.File("cip-client.crt");
  cip.Tls->KeyFile = pki.File("cip-client.key");
  cip.TokenFile = pki.File("cip.tokens");
  return config;
}

struct Case {
  const char* what;
  // Spoils one file of the set; none: the set is good.
  std::function<void(const Pki&)> spoil;
  const char* error;  // a part of the refusal's text; none: taken
};

TEST(Reload, TakesTheNewSetWholeOrKeepsTheOldOneWhole) {
  const Case cases[] = {
      {"every file good", nullptr, nullptr},
      {"the main listener's key readable by every user",
       [](const Pki& pki) {
         fs::permissions(pki.File("server.key"), fs::perms::others_read, fs::perm_options::add);
       },
       "device_status_server.tls: key_file"},
      {"the main listener's CRL replaced by garbage",
       [](const Pki& pki) { std::ofstream(pki.File("clients.crl")) << "not a CRL\n"; }, "crl_file"},
      {"a token of the views' file too short: the main listener keeps its set too",
       [](const Pki& pki) {
         fs::copy_file(pki.File("short.tokens"), pki.File("read.tokens"),
                       fs::copy_options::overwrite_existing);
       },
       "device_status_server.views.access.read: token_files"},
      {"the views' certificate gone",
       [](const Pki& pki) { fs::remove(pki.File("server-rsa.crt")); }, "server-rsa.crt"},
      {"the CIP client's key readable by every user: the listeners keep their sets too",
       [](const Pki& pki) {
         fs::permissions(pki.File("cip-client.key"), fs::perms::others_read, fs::perm_options::add);
       },
       "cip_communicator_config.tls: key_file"},
      {"the CIP token file gone", [](const Pki& pki) { fs::remove(pki.File("cip.tokens")); },
       "cip.tokens"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Pki pki;
    ASSERT_TRUE(pki.Made());
    const config::ServiceConfig config = TwoListeners(pki);
    support::Result<ServiceSecurity> initial = LoadSecurity(config.DeviceStatusServer);
    ASSERT_TRUE(initial.ok()) << initial.error().message();
    ServiceListeners listeners;
    listeners.Add(initial.value().main);
    listeners.Add(*initial.value().views);
    const auto main = listeners.Current("main");
    const auto views = listeners.Current("views");
    support::Result<hal_generic::Credentials> initialCip =
        LoadCipCredentials(config.CipCommunicator);
    ASSERT_TRUE(initialCip.ok()) << initialCip.error().message();
    support::Current<hal_generic::Credentials> cip(
        std::make_shared<const hal_generic::Credentials>(std::move(initialCip).value()));
    const auto cipBefore = cip.Get();
    if (c.spoil) c.spoil(pki);

    const logging::Capture capture;
    const ReloadOutcome outcome = ReloadTlsMaterial(config, listeners, cip);
    const std::vector<logging::CapturedEntry> entries = capture.Entries();
    ASSERT_EQ(entries.size(), 1u);
    if (c.error == nullptr) {
      EXPECT_TRUE(outcome.ok);
      EXPECT_EQ(outcome.files, 10u);
      EXPECT_EQ(entries[0].level, logging::Level::Info);
      EXPECT_TRUE(entries[0].message.starts_with("TLS material reloaded, 10 files ("))
          << entries[0].message;
      // Both listeners serve with the new set: new contexts, the same names and roles.
      EXPECT_NE(listeners.Current("main")->tls->context, main->tls->context);
      EXPECT_NE(listeners.Current("views")->tls->context, views->tls->context);
      EXPECT_EQ(listeners.Current("views")->roles, views->roles);
      // The HAL sender takes a new client with the new TLS before its next message.
      ASSERT_NE(cip.Get(), cipBefore);
      EXPECT_NE(cip.Get()->tls->context, cipBefore->tls->context);
      EXPECT_EQ(cip.Get()->bearerToken, cipBefore->bearerToken);
      std::vector<UsedCertificate> used = ListenerCertificates(listeners);
      AddCipCertificates(*cip.Get(), used);
      std::vector<std::string> uses;
      for (const UsedCertificate& u : used) uses.push_back(u.use + " " + u.certificate.file);
      EXPECT_EQ(uses, (std::vector<std::string>{
                          "server " + pki.File("server.crt"), "client_ca " + pki.File("ca.crt"),
                          "views " + pki.File("server-rsa.crt"), "cip_ca " + pki.File("ca.crt"),
                          "cip_client " + pki.File("cip-client.crt")}));
    } else {
      EXPECT_FALSE(outcome.ok);
      EXPECT_EQ(outcome.files, 0u);
      EXPECT_NE(outcome.error.find(c.error), std::string::npos) << outcome.error;
      EXPECT_EQ(entries[0].level, logging::Level::Error);
      EXPECT_EQ(entries[0].message, "TLS material not reloaded; the files in use stay");
      EXPECT_EQ(entries[0].error, outcome.error);
      EXPECT_EQ(listeners.Current("main"), main);
      EXPECT_EQ(listeners.Current("views"), views);
      EXPECT_EQ(cip.Get(), cipBefore);
    }
    EXPECT_GT(outcome.at.time_since_epoch().count(), 0);
  }
}

}  // namespace
}  // namespace app
