#pragma once
// The operator's views of the service: the state of the train's network as the store holds it,
// with the chain's counters and recent transitions beside it. One StatusModel serves GET /status,
// GET /metrics and the Checkmk local checks; it also finds, after every calculation cycle, the
// ring and CPU transitions for the history.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "app/security.h"
#include "app/tls_material.h"
#include "device_status_store/store.h"
#include "support/mutex.h"
#include "watch/chain.h"

namespace app {

struct TrainIdentity {
  std::string type, subtype, number;
};

enum class RingState { kUndetermined, kClosed, kOpen };
std::string_view RingStateName(RingState state);  // "undetermined", "closed", "open"

// What the derived values of COCE_IVG say; the transitions are the differences between two of
// them.
struct Observed {
  RingState ring = RingState::kUndetermined;
  std::string openA, openB;  // the two switches the ring is open between
  bool cpuAlarm = false;
  bool cpuFault = false;
  friend bool operator==(const Observed&, const Observed&) = default;
};

// The transitions from one observation to the next, as history entries (kind and text): the
// ring first, then the CPU alarm, then the fault.
std::vector<std::pair<std::string, std::string>> TransitionsBetween(const Observed& before,
                                                                    const Observed& after);

// What one walk over the store gives the views.
struct StoreView {
  struct Switch {
    std::string name;
    std::optional<std::string> ringStatus;
    std::optional<int64_t> portDrops, crcErrors;
  };
  std::vector<Switch> switches;      // every COCE_IGES/COCE_ICES device, in name order
  std::vector<std::string> devices;  // every stored device, in name order
  std::size_t storedProperties = 0;
  Observed observed;
  std::optional<double> cpuLoad;
  std::optional<bool> cpuAlarm, cpuFault;
};
StoreView ReadStore(const device_status_store::DeviceStatusStore& store);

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

class StatusModel {
 public:
  // secrets: texts no view may show (e.g. the CIP URL's password); each is shown as "xxxxx".
  StatusModel(TrainIdentity train, std::vector<std::string> ringGeometry,
              std::chrono::nanoseconds staleThreshold, std::vector<std::string> secrets);
  StatusModel(const StatusModel&) = delete;
  StatusModel& operator=(const StatusModel&) = delete;

  // The train and its ring, set once before the chain's thread starts.
  void SetTrain(TrainIdentity train, std::vector<std::string> ringGeometry) {
    trainIdentity = std::move(train);
    ringDevices = std::move(ringGeometry);
  }
  // The listeners' security settings for the views (no secret in them); set once before the
  // chain's thread starts, and outliving the model.
  void SetSecurity(const ServiceSecurity* listeners) { security = listeners; }
  // Every certificate the service loaded (listeners and CIP client), replaced whole at start and
  // after each reload taken; a certificate given twice with the same use is kept once. Any
  // thread.
  void SetCertificates(std::vector<UsedCertificate> used);
  // A reload of the TLS material, taken or refused: counted, kept as the last (and the last
  // refused) one, and written to the history. Any thread.
  void RecordReload(ReloadOutcome outcome);
  // Posts a tick to the chain's event loop, for the watchdog to see that the loop runs; set
  // once before the chain's thread starts.
  void SetLoopProbe(std::function<void()> probe) { loopProbe = std::move(probe); }
  // For the watchdog (any one thread): probes the loop, then tells whether every stage of the
  // chain is alive; nullptr, or the first stage that is stuck.
  const watch::StageClock* StuckStage();

  watch::Chain& Chain() { return chain; }
  const watch::Chain& Chain() const { return chain; }
  const std::vector<std::string>& RingGeometry() const { return ringDevices; }

  // The store the views read; until it is set they show an empty one.
  void Attach(const device_status_store::DeviceStatusStore* store) {
    attachedStore.store(store, std::memory_order_release);
  }
  const device_status_store::DeviceStatusStore* Store() const {
    return attachedStore.load(std::memory_order_acquire);
  }

  // After a cycle (on the chain's thread): records the ring and CPU transitions it made.
  void CheckTransitions();

  // GET /status: one object from one store walk and the chain's counters (chain's thread).
  std::string StatusJson(std::chrono::system_clock::time_point now) const;
  // GET /metrics: the Prometheus text format (chain's thread).
  std::string MetricsText() const;
  // The Checkmk local checks, "<<<local>>>" and one line per service. Keeps the counter totals
  // for the next call to compare with: call it from one thread only (the spool writer's). It
  // also records in the history each certificate that has become WARN, CRIT or expired since
  // the last call.
  std::string LocalChecks() { return LocalChecks(std::chrono::system_clock::now()); }
  std::string LocalChecks(std::chrono::system_clock::time_point now);

  // The text with every secret replaced by "xxxxx".
  std::string Scrub(std::string text) const;

 private:
  TrainIdentity trainIdentity;
  std::vector<std::string> ringDevices;
  std::chrono::nanoseconds staleAfter;
  std::vector<std::string> secretTexts;
  std::atomic<const device_status_store::DeviceStatusStore*> attachedStore{nullptr};
  watch::Chain chain;
  std::function<void()> loopProbe;
  const ServiceSecurity* security = nullptr;

  Observed lastObserved;       // chain's thread only
  std::string ringStatusText;  // the values the last observation was made from
  std::string opened1Text, opened2Text, alarmText, faultText;

  // The local checks' previous totals, per switch (the spool writer's thread only).
  std::optional<std::map<std::string, int64_t, std::less<>>> lastDrops, lastCrc;

  // A certificate as the history tells it apart (use, file, subject, notAfter): a reload that
  // keeps it keeps what was recorded of it.
  using CertificateKey =
      std::tuple<std::string, std::string, std::string, std::chrono::system_clock::time_point>;
  std::vector<UsedCertificate> Certificates() const;
  ReloadCounts ReadReloads() const;
  // Adds to the history each certificate whose state is worse than the one last recorded.
  void RecordExpiryCrossings(std::chrono::system_clock::time_point now);

  // The TLS material in use and its reloads: set from the reload's thread, read by the views.
  mutable support::Mutex tlsMutex;
  std::vector<UsedCertificate> certificates GUARDED_BY(tlsMutex);
  ReloadCounts reloads GUARDED_BY(tlsMutex);
  std::map<CertificateKey, Expiry> recordedExpiry GUARDED_BY(tlsMutex);
};

}  // namespace app
