#pragma once
// The operator's views of the service: the state of the train's network as the store holds it,
// with the chain's counters, its recent transitions and the TLS material beside it. One
// StatusModel serves GET /status, GET /metrics and the Checkmk local checks; it reads the
// store, the chain (chain_status.h) and the TLS material (tls_status.h) and changes none of
// them.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/security.h"
#include "app/tls_status.h"
#include "app/transitions.h"
#include "device_status_store/store.h"
#include "watch/chain.h"

namespace app {

struct TrainIdentity {
  std::string type, subtype, number;
};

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

class StatusModel {
 public:
  // chain: the chain whose counters, devices and history the views show; tls: the TLS material
  // in use. Both outlive the model. secrets: texts no view may show (e.g. the CIP URL's
  // password); each is shown as "xxxxx".
  StatusModel(watch::Chain& chain, TlsStatus& tls, TrainIdentity train,
              std::vector<std::string> ringGeometry, std::chrono::nanoseconds staleThreshold,
              std::vector<std::string> secrets);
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

  const std::vector<std::string>& RingGeometry() const { return ringDevices; }

  // The store the views read; until it is set they show an empty one.
  void Attach(const device_status_store::DeviceStatusStore* store) {
    attachedStore.store(store, std::memory_order_release);
  }
  const device_status_store::DeviceStatusStore* Store() const {
    return attachedStore.load(std::memory_order_acquire);
  }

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
  watch::Chain& chain;
  TlsStatus& tls;
  TrainIdentity trainIdentity;
  std::vector<std::string> ringDevices;
  std::chrono::nanoseconds staleAfter;
  std::vector<std::string> secretTexts;
  std::atomic<const device_status_store::DeviceStatusStore*> attachedStore{nullptr};
  const ServiceSecurity* security = nullptr;

  // The local checks' previous totals, per switch (the spool writer's thread only).
  std::optional<std::map<std::string, int64_t, std::less<>>> lastDrops, lastCrc;
};

}  // namespace app
