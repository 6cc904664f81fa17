#pragma once
// The TLS material the service uses now and its reloads, for the views: every certificate the
// listeners and the CIP client loaded, how near each is to its end, and the reloads so far.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "app/security.h"
#include "app/tls_material.h"
#include "support/mutex.h"
#include "watch/history.h"

namespace app {

// How near a certificate is to its end, as every view judges it: WARN with kCertificateWarnDays
// days left or fewer, CRIT with kCertificateCritDays or fewer (both in tls_material.h); expired
// once its notAfter has passed. Worse states compare greater.
enum class Expiry { kOk, kWarn, kCrit, kExpired };
std::string_view ExpiryName(Expiry expiry);  // "ok", "warn", "crit", "expired"

// Whole days from now to notAfter, rounded down: 19 a moment after a certificate valid for 20
// days was made, negative once it has expired.
int64_t DaysLeft(std::chrono::system_clock::time_point notAfter,
                 std::chrono::system_clock::time_point now);
Expiry ExpiryOf(std::chrono::system_clock::time_point notAfter,
                std::chrono::system_clock::time_point now);

// The reloads of the TLS material so far.
struct ReloadCounts {
  uint64_t taken = 0, refused = 0;
  std::optional<ReloadOutcome> last, lastTaken, lastRefused;
};

// The certificates a listener loaded, appended to `used`: "server" for the main listener's
// chain, "views" for the views listener's, "client_ca" for either's client CAs.
void AddListenerCertificates(const ListenerSecurity& listener, std::vector<UsedCertificate>& used);
// The same for both listeners.
std::vector<UsedCertificate> ListenerCertificates(const ServiceSecurity& security);

// Set from the main thread (at start and where the reload runs), read by the loop (the views)
// and the spool writer (the local checks): every member may be called from any thread.
class TlsStatus {
 public:
  // Reloads and expiry crossings are written to `history`, which outlives this.
  explicit TlsStatus(watch::History& history) : history(history) {}
  TlsStatus(const TlsStatus&) = delete;
  TlsStatus& operator=(const TlsStatus&) = delete;

  // Every certificate the service loaded (listeners and CIP client), replaced whole at start and
  // after each reload taken; a certificate given twice with the same use is kept once.
  void SetCertificates(std::vector<UsedCertificate> used);
  std::vector<UsedCertificate> Certificates() const;

  // A reload of the TLS material, taken or refused: counted, kept as the last (and the last
  // refused) one, and written to the history.
  void RecordReload(ReloadOutcome outcome);
  ReloadCounts Reloads() const;

  // Adds to the history each certificate whose state is worse than the one last recorded of it
  // (once per crossing: a clock set back does not make it count again).
  void RecordExpiryCrossings(std::chrono::system_clock::time_point now);

 private:
  // A certificate as the history tells it apart (use, file, subject, notAfter): a reload that
  // keeps it keeps what was recorded of it.
  using CertificateKey =
      std::tuple<std::string, std::string, std::string, std::chrono::system_clock::time_point>;

  watch::History& history;
  mutable support::Mutex mutex;
  std::vector<UsedCertificate> certificates GUARDED_BY(mutex);
  ReloadCounts reloads GUARDED_BY(mutex);
  std::map<CertificateKey, Expiry> recordedExpiry GUARDED_BY(mutex);
};

}  // namespace app
