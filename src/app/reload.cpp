/*
 * Reads the TLS material and tokens again and swaps them into the running service.
 * ReloadTlsMaterial loads the listeners' set, then the CIP client's, gives up at the first error,
 * and otherwise hands one to ServiceListeners::Take and the other to the shared Current. The file
 * count it reports is worked out from the configuration, while the certificate helpers copy from
 * what is already in memory.
 */
#include "app/reload.h"

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "app/cip_client.h"
#include "app/security.h"
#include "app/status.h"
#include "logging/logging.h"

namespace app {

namespace {

// The set drops repeats and the empty check leaves out options that name no file, so a section
// with only a certificate and a key adds two entries.
void AddTlsFiles(const std::optional<config::TlsConfig>& tls, std::set<std::string>& files) {
  if (!tls) return;
  for (const std::string* file : {&tls->CertificateFile, &tls->KeyFile, &tls->KeyPasswordFile,
                                  &tls->ClientCaFile, &tls->CrlFile}) {
    if (!file->empty()) files.insert(*file);
  }
}

void AddTokenFiles(const std::optional<config::AccessConfig>& access,
                   std::set<std::string>& files) {
  if (!access) return;
  for (const std::optional<config::RoleGrants>* grants : {&access->Publish, &access->Read}) {
    if (*grants) files.insert((*grants)->TokenFiles.begin(), (*grants)->TokenFiles.end());
  }
}

void AddCipFiles(const config::CipCommunicatorConfig& section, std::set<std::string>& files) {
  if (section.Tls) {
    for (const std::string* file : {&section.Tls->CaFile, &section.Tls->CertificateFile,
                                    &section.Tls->KeyFile, &section.Tls->KeyPasswordFile}) {
      if (!file->empty()) files.insert(*file);
    }
  }
  if (!section.TokenFile.empty()) files.insert(section.TokenFile);
}

}  // namespace

std::size_t ReloadFileCount(const config::ServiceConfig& config) {
  const config::DeviceStatusServerConfig& section = config.DeviceStatusServer;
  // One set collects from every section: when the views name the same certificate and key as the
  // main listener, those two files count as 2, not 4.
  std::set<std::string> files;
  AddTlsFiles(section.Tls, files);
  AddTokenFiles(section.Access, files);
  if (section.Views) {
    AddTlsFiles(section.Views->Tls, files);
    AddTokenFiles(section.Views->Access, files);
  }
  AddCipFiles(config.CipCommunicator, files);
  return files.size();
}

std::vector<UsedCertificate> ListenerCertificates(const ServiceListeners& listeners) {
  std::vector<UsedCertificate> used;
  for (const char* name : {"main", "views"}) {
    // The shared_ptr keeps this security alive while its certificates are read, even when a Take
    // replaces it meanwhile.
    const std::shared_ptr<const ListenerSecurity> listener = listeners.Current(name);
    if (listener != nullptr) AddListenerCertificates(*listener, used);
  }
  return used;
}

void AddCipCertificates(const hal_generic::Credentials& cip, std::vector<UsedCertificate>& used) {
  if (cip.tls == nullptr) return;
  for (const trust::CertificateInfo& certificate : cip.tls->cas) {
    used.push_back({"cip_ca", certificate});
  }
  for (const trust::CertificateInfo& certificate : cip.tls->chain) {
    used.push_back({"cip_client", certificate});
  }
}

ReloadOutcome ReloadTlsMaterial(const config::ServiceConfig& config, ServiceListeners& listeners,
                                support::Current<hal_generic::Credentials>& cip) {
  // The steady clock measures the duration, since the wall clock may be adjusted in between.
  const auto started = std::chrono::steady_clock::now();
  ReloadOutcome outcome;
  outcome.at = std::chrono::system_clock::now();

  // Everything is checked before anything is taken.
  support::Result<ServiceSecurity> security = LoadSecurity(config.DeviceStatusServer);
  // A listener error is carried over into this result, so the one check below covers both loads,
  // and the CIP files are not read after a listener failure.
  support::Result<hal_generic::Credentials> credentials =
      security.ok() ? LoadCipCredentials(config.CipCommunicator)
                    : support::Result<hal_generic::Credentials>(security.error());
  if (!credentials.ok()) {
    outcome.error = credentials.error().message();
    logging::WithError(credentials.error())
        .Error("TLS material not reloaded; the files in use stay");
    return outcome;
  }

  listeners.Take(security.value());
  cip.Set(std::make_shared<const hal_generic::Credentials>(std::move(credentials).value()));
  outcome.ok = true;
  outcome.files = ReloadFileCount(config);
  const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - started;
  logging::Info("TLS material reloaded, {} files ({:.1f} ms)", outcome.files, took.count());
  return outcome;
}

}  // namespace app
