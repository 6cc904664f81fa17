/*
 * Judges how near certificates are to their end and keeps, behind one mutex, the certificates in
 * use, the reload counts and the worst state recorded of each certificate. ListenerCertificates
 * gathers what the listeners loaded in the form SetCertificates takes. RecordExpiryCrossings walks
 * the list that was set and writes to the history what has got worse since its last call. Readers
 * get copies, so a later reload does not change what they hold.
 */
#include "app/tls_status.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <utility>

namespace app {

std::string_view ExpiryName(Expiry expiry) {
  switch (expiry) {
    case Expiry::kWarn:
      return "warn";
    case Expiry::kCrit:
      return "crit";
    case Expiry::kExpired:
      return "expired";
    case Expiry::kOk:
      break;
  }
  return "ok";
}

// The floor matters after the end: one hour past notAfter gives -1, where a truncating cast would
// give 0.
int64_t DaysLeft(std::chrono::system_clock::time_point notAfter,
                 std::chrono::system_clock::time_point now) {
  return std::chrono::floor<std::chrono::days>(notAfter - now).count();
}

Expiry ExpiryOf(std::chrono::system_clock::time_point notAfter,
                std::chrono::system_clock::time_point now) {
  if (notAfter <= now) return Expiry::kExpired;
  // The days are whole, so each limit covers its full last day: 7 days and 23 hours count as 7 and
  // are CRIT, 8 days are WARN, 31 are OK.
  const int64_t days = DaysLeft(notAfter, now);
  if (days <= kCertificateCritDays) return Expiry::kCrit;
  if (days <= kCertificateWarnDays) return Expiry::kWarn;
  return Expiry::kOk;
}

void AddListenerCertificates(const ListenerSecurity& listener, std::vector<UsedCertificate>& used) {
  if (!listener.tls) return;
  const char* chainUse = listener.name == "main" ? "server" : "views";
  for (const auto& c : listener.tls->chain) used.push_back({chainUse, c});
  for (const auto& c : listener.tls->clientCas) used.push_back({"client_ca", c});
}

std::vector<UsedCertificate> ListenerCertificates(const ServiceSecurity& security) {
  std::vector<UsedCertificate> used;
  AddListenerCertificates(security.main, used);
  if (security.views) AddListenerCertificates(*security.views, used);
  return used;
}

void TlsStatus::SetCertificates(std::vector<UsedCertificate> used) {
  std::vector<UsedCertificate> kept;
  std::set<CertificateKey> seen;
  for (UsedCertificate& u : used) {
    const auto& c = u.certificate;
    // The key copies its texts before u is moved from; of two equal entries the first one stays.
    if (seen.insert({u.use, c.file, c.subject, c.notAfter}).second) kept.push_back(std::move(u));
  }
  support::MutexLock lock(mutex);
  certificates = std::move(kept);
}

std::vector<UsedCertificate> TlsStatus::Certificates() const {
  support::MutexLock lock(mutex);
  return certificates;
}

void TlsStatus::RecordReload(ReloadOutcome outcome) {
  history.Add({outcome.at, "reload",
               outcome.ok ? fmt::format("TLS material reloaded, {} files", outcome.files)
                          : "TLS material reload refused: " + outcome.error});
  support::MutexLock lock(mutex);
  if (outcome.ok) {
    ++reloads.taken;
    reloads.lastTaken = outcome;
  } else {
    ++reloads.refused;
    reloads.lastRefused = outcome;
  }
  // Moved from only here, after the history text and the copy in lastTaken or lastRefused have
  // been made from it.
  reloads.last = std::move(outcome);
}

ReloadCounts TlsStatus::Reloads() const {
  support::MutexLock lock(mutex);
  return reloads;
}

void TlsStatus::RecordExpiryCrossings(std::chrono::system_clock::time_point now) {
  support::MutexLock lock(mutex);
  // Built anew from the certificates in use, so the record of one no longer loaded is dropped.
  std::map<CertificateKey, Expiry> recorded;
  for (const UsedCertificate& used : certificates) {
    const trust::CertificateInfo& c = used.certificate;
    CertificateKey key{used.use, c.file, c.subject, c.notAfter};
    auto before = recordedExpiry.find(key);
    // A certificate not met before counts as OK: one first seen with 5 days left goes straight to
    // CRIT, with one entry and none for WARN.
    const Expiry last = before != recordedExpiry.end() ? before->second : Expiry::kOk;
    const Expiry state = ExpiryOf(c.notAfter, now);
    if (state > last) {
      const int64_t days = DaysLeft(c.notAfter, now);
      const std::string text = state == Expiry::kExpired
                                   ? fmt::format("certificate {} ({}) expired", c.subject, used.use)
                                   : fmt::format("certificate {} ({}) expires in {} day{}",
                                                 c.subject, used.use, days, days == 1 ? "" : "s");
      history.Add({now, "certificate", text});
    }
    // Once per crossing: a clock set back does not make it count again.
    recorded.emplace(std::move(key), std::max(state, last));
  }
  recordedExpiry = std::move(recorded);
}

}  // namespace app
