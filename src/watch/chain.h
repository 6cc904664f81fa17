#pragma once
// What the chain reports about itself while it works. The stages count into one Chain: cheap on
// the message path (relaxed atomics, no lock, no allocation per message); readers on other
// threads (the status views, the Checkmk writer, the watchdog) see each number as it stands.
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "support/bytes.h"
#include "support/mutex.h"
#include "watch/history.h"

namespace watch {

// A latency histogram with fixed bucket bounds; Observe is a few relaxed atomic additions.
class Histogram {
 public:
  // Upper bounds of the buckets in seconds; a last bucket takes everything above.
  static constexpr std::array<double, 17> kBounds = {
      0.00005, 0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
      0.05,    0.1,    0.25,    0.5,    1.0,   2.5,    5.0,   10.0};

  // The bounds in whole nanoseconds, for Observe.
  static constexpr std::array<int64_t, kBounds.size()> kBoundsNanoseconds = [] {
    std::array<int64_t, kBounds.size()> nanos{};
    for (std::size_t i = 0; i < kBounds.size(); ++i) {
      // The bounds are positive, and std::llround is not constexpr.
      nanos[i] =
          static_cast<int64_t>(kBounds[i] * 1e9 + 0.5);  // NOLINT(bugprone-incorrect-roundings)
    }
    return nanos;
  }();

  struct Snapshot {
    std::array<uint64_t, kBounds.size() + 1> buckets{};  // per bucket, not cumulative
    uint64_t count = 0;
    double sumSeconds = 0;
  };

  void Observe(std::chrono::nanoseconds duration);
  Snapshot Read() const;

 private:
  std::array<std::atomic<uint64_t>, kBounds.size() + 1> buckets{};
  std::atomic<uint64_t> sumNanoseconds{0};
};

// The liveness of one stage: whether it works on an item now and since when, and whether its
// task has ended. A stage that works on one item longer than its bound is stuck.
class StageClock {
 public:
  StageClock(const char* name, std::chrono::nanoseconds bound)
      : stageName(name), stuckAfter(bound) {}

  void Begin() { busySince.store(Now(), std::memory_order_relaxed); }
  void End() { busySince.store(0, std::memory_order_relaxed); }
  // The stage's task has ended: it takes no more items.
  void Ended() { ended.store(true, std::memory_order_relaxed); }

  // True when the task has ended or the current item has taken longer than the bound.
  bool Stuck(std::chrono::steady_clock::time_point now) const;
  bool Busy() const { return busySince.load(std::memory_order_relaxed) != 0; }
  const char* Name() const { return stageName; }

 private:
  static int64_t Now();
  const char* stageName;
  std::chrono::nanoseconds stuckAfter;
  std::atomic<int64_t> busySince{0};  // steady-clock nanoseconds; 0 when idle
  std::atomic<bool> ended{false};
};

enum class Refusal { kBadRequest, kTooLarge, kBusy };

// The counters as they stand at one moment.
struct Counters {
  uint64_t received = 0;
  uint64_t decoded = 0;
  uint64_t badRequest = 0;
  uint64_t tooLarge = 0;
  uint64_t busy = 0;
  uint64_t cycles = 0;
  uint64_t delivered = 0;
  uint64_t failed = 0;
  uint64_t waiting = 0;
  bool deliveriesFailing = false;  // the latest delivery failed
  std::optional<std::string> lastError;
  std::optional<std::chrono::system_clock::time_point> lastErrorAt;
};

// What the loader last heard of a device.
struct DeviceReport {
  bool available = false;
  std::chrono::system_clock::time_point at;
};

class Chain {
 public:
  // The intake (a request to /devicestatus): its body was read, decoded, refused; a decoded
  // message starts and ends its wait for the loader.
  void Received() { Add(received); }
  void Decoded() { Add(decoded); }
  void Refused(Refusal kind);
  void WaitBegins() { Add(waiting); }
  void WaitEnds(std::chrono::nanoseconds waited);

  // The loader: the availability a message reported for a device, at the time the message was
  // stored. A change of a known device is a transition. Called on the chain's thread only.
  void DeviceReported(std::string_view device, bool available,
                      std::chrono::system_clock::time_point at);
  // Every device the loader has heard of, by name. Only on the chain's thread.
  const std::map<std::string, DeviceReport, support::ByteLess>& Devices() const { return devices; }

  // The logic controller: one cycle has ended. The cycle observer runs after it (on the same
  // thread), to find the transitions the cycle made.
  void CycleEnded(std::chrono::nanoseconds took);
  void SetCycleObserver(std::function<void()> observer) { cycleObserver = std::move(observer); }

  // The HAL message controller: one translation of the store.
  void Translated(std::chrono::nanoseconds took) { translation.Observe(took); }

  // The HAL sender: one delivery that succeeded or failed. The first failure after a success
  // (or at start) and the first success after a failure are transitions.
  void Delivered(std::chrono::nanoseconds took);
  void DeliveryFailed(std::chrono::nanoseconds took, std::string_view error);

  Counters Read() const;

  // The first stage that is stuck (or has ended), or nullptr when every stage is alive.
  const StageClock* StuckStage(std::chrono::steady_clock::time_point now) const;

  Histogram intakeWait, cycle, translation, delivery;
  History history;
  // One item of each stage: storing a message, a calculation cycle, a translation, a delivery
  // (1 s deadline); the event loop answers a posted tick. Each bound is far beyond what the
  // stage ever needs.
  StageClock loop{"event loop", std::chrono::seconds(10)};
  StageClock loader{"device status loader", std::chrono::seconds(10)};
  StageClock logic{"logic controller", std::chrono::seconds(10)};
  StageClock hal{"HAL message controller", std::chrono::seconds(10)};
  StageClock sender{"HAL sender", std::chrono::seconds(5)};

 private:
  static void Add(std::atomic<uint64_t>& counter) {
    counter.fetch_add(1, std::memory_order_relaxed);
  }

  std::atomic<uint64_t> received{0}, decoded{0}, badRequest{0}, tooLarge{0}, busy{0}, cycles{0},
      delivered{0}, failed{0}, waiting{0};
  std::atomic<bool> failing{false};

  mutable support::Mutex errorMutex;  // taken only when a delivery fails, and to read
  std::optional<std::string> lastError GUARDED_BY(errorMutex);
  std::optional<std::chrono::system_clock::time_point> lastErrorAt GUARDED_BY(errorMutex);

  std::map<std::string, DeviceReport, support::ByteLess> devices;  // chain's thread only
  std::function<void()> cycleObserver;
};

// One message's wait for the loader, counted in the chain from construction to destruction.
class IntakeWait {
 public:
  explicit IntakeWait(Chain& chain) : chain(chain) { chain.WaitBegins(); }
  ~IntakeWait() { chain.WaitEnds(std::chrono::steady_clock::now() - since); }
  IntakeWait(const IntakeWait&) = delete;
  IntakeWait& operator=(const IntakeWait&) = delete;

 private:
  Chain& chain;
  std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
};

// A stage busy with one item from construction to destruction.
class BusyWith {
 public:
  explicit BusyWith(StageClock& stage) : stage(stage) { stage.Begin(); }
  ~BusyWith() { stage.End(); }
  BusyWith(const BusyWith&) = delete;
  BusyWith& operator=(const BusyWith&) = delete;

 private:
  StageClock& stage;
};

}  // namespace watch
