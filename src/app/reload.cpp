#include "app/reload.h"

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "app/security.h"
#include "app/status.h"
#include "logging/logging.h"

namespace app {

namespace {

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

}  // namespace

std::size_t ListenerFileCount(const config::DeviceStatusServerConfig& section) {
  std::set<std::string> files;
  AddTlsFiles(section.Tls, files);
  AddTokenFiles(section.Access, files);
  if (section.Views) {
    AddTlsFiles(section.Views->Tls, files);
    AddTokenFiles(section.Views->Access, files);
  }
  return files.size();
}

std::vector<UsedCertificate> ListenerCertificates(const ServiceListeners& listeners) {
  std::vector<UsedCertificate> used;
  for (const char* name : {"main", "views"}) {
    const std::shared_ptr<const ListenerSecurity> listener = listeners.Current(name);
    if (listener != nullptr) AddListenerCertificates(*listener, used);
  }
  return used;
}

ReloadOutcome ReloadTlsMaterial(const config::ServiceConfig& config, ServiceListeners& listeners) {
  const auto started = std::chrono::steady_clock::now();
  ReloadOutcome outcome;
  outcome.at = std::chrono::system_clock::now();

  // Everything is checked before anything is taken. A further part (the CIP client's TLS) loads
  // here beside the listeners, and is taken below with them.
  support::Result<ServiceSecurity> security = LoadSecurity(config.DeviceStatusServer);
  if (!security.ok()) {
    outcome.error = security.error().message();
    logging::WithError(security.error()).Error("TLS material not reloaded; the files in use stay");
    return outcome;
  }

  listeners.Take(security.value());
  outcome.ok = true;
  outcome.files = ListenerFileCount(config.DeviceStatusServer);
  const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - started;
  logging::Info("TLS material reloaded, {} files ({:.1f} ms)", outcome.files, took.count());
  return outcome;
}

}  // namespace app
