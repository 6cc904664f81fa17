/*
 * Turns what the stages report into counters, latency histograms and history entries, and answers
 * readers with copies. The numbers are relaxed atomics, so a snapshot taken while the stages work
 * can mix values from slightly different moments. Device and delivery states are remembered
 * between calls, so that a change reaches the history and a repeated report does not. The last
 * error's text and time sit behind a mutex.
 */
#include "watch/chain.h"

#include <fmt/format.h>

#include <utility>

namespace watch {

// A bound belongs to its own bucket: 100000 ns lands in index 1, 100001 ns in index 2, and
// anything above 10 s in index 17, the extra last one. A negative duration counts as zero, since
// the sum is unsigned and would jump.
void Histogram::Observe(std::chrono::nanoseconds duration) {
  const int64_t nanos = duration.count() < 0 ? 0 : duration.count();
  std::size_t bucket = 0;
  while (bucket < kBoundsNanoseconds.size() && nanos > kBoundsNanoseconds[bucket]) ++bucket;
  buckets[bucket].fetch_add(1, std::memory_order_relaxed);
  sumNanoseconds.fetch_add(static_cast<uint64_t>(nanos), std::memory_order_relaxed);
}

Histogram::Snapshot Histogram::Read() const {
  Snapshot snapshot;
  for (std::size_t i = 0; i < buckets.size(); ++i) {
    snapshot.buckets[i] = buckets[i].load(std::memory_order_relaxed);
    // The count is summed from the buckets just read, so it equals their total; sumSeconds is read
    // separately and can differ by observations made meanwhile.
    snapshot.count += snapshot.buckets[i];
  }
  snapshot.sumSeconds = static_cast<double>(sumNanoseconds.load(std::memory_order_relaxed)) * 1e-9;
  return snapshot;
}

int64_t StageClock::Now() {
  const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  return now == 0 ? 1 : now;  // 0 means idle
}

// The comparison is strict: an item exactly at its bound is not stuck yet. A `now` taken just
// before Begin gives a negative difference and also reads as alive.
bool StageClock::Stuck(std::chrono::steady_clock::time_point now) const {
  if (ended.load(std::memory_order_relaxed)) return true;
  const int64_t since = busySince.load(std::memory_order_relaxed);
  if (since == 0) return false;
  return now.time_since_epoch().count() - since > stuckAfter.count();
}

void Chain::Refused(Refusal kind) {
  switch (kind) {
    case Refusal::kBadRequest:
      Add(badRequest);
      break;
    case Refusal::kTooLarge:
      Add(tooLarge);
      break;
    case Refusal::kBusy:
      Add(busy);
      break;
  }
}

void Chain::WaitEnds(std::chrono::nanoseconds waited) {
  // Needs an earlier WaitBegins: the counter is unsigned and would wrap below zero. IntakeWait
  // pairs the two calls.
  waiting.fetch_sub(1, std::memory_order_relaxed);
  intakeWait.Observe(waited);
}

void Chain::DeviceReported(std::string_view device, bool available,
                           std::chrono::system_clock::time_point at) {
  auto known = devices.find(device);
  if (known == devices.end()) {
    devices.emplace(std::string(device), DeviceReport{available, at});
    // A device heard of for the first time is news only when it is not available.
    if (!available) history.Add({at, "device", fmt::format("{} is offline", device)});
    return;
  }
  DeviceReport& report = known->second;
  // Refreshed even when the availability is unchanged, so it dates the latest report, not the
  // latest transition.
  report.at = at;
  if (report.available == available) return;
  report.available = available;
  history.Add(
      {at, "device", fmt::format("{} {}", device, available ? "is back online" : "went offline")});
}

void Chain::CycleEnded(std::chrono::nanoseconds took) {
  Add(cycles);
  cycle.Observe(took);
  // Calling an empty std::function throws, and the observer is optional.
  if (cycleObserver) cycleObserver();
}

void Chain::Delivered(std::chrono::nanoseconds took) {
  Add(delivered);
  delivery.Observe(took);
  // The separate load and store rely on one thread reporting deliveries; two at once could record
  // the same transition twice.
  if (failing.load(std::memory_order_relaxed)) {
    failing.store(false, std::memory_order_relaxed);
    history.Add({std::chrono::system_clock::now(), "delivery", "deliveries recovered"});
  }
}

void Chain::DeliveryFailed(std::chrono::nanoseconds took, std::string_view error) {
  Add(failed);
  delivery.Observe(took);
  const auto now = std::chrono::system_clock::now();
  {
    support::MutexLock lock(errorMutex);
    // A repeated error keeps its string and gets a new time, so a long outage does not copy the
    // same text again and again.
    if (!lastError || *lastError != error) lastError.emplace(error);
    lastErrorAt = now;
  }
  // Of several failures in a row, the first one alone enters the history, with its own error text.
  if (!failing.load(std::memory_order_relaxed)) {
    failing.store(true, std::memory_order_relaxed);
    history.Add({now, "delivery", fmt::format("deliveries failing: {}", error)});
  }
}

Counters Chain::Read() const {
  Counters c;
  c.received = received.load(std::memory_order_relaxed);
  c.decoded = decoded.load(std::memory_order_relaxed);
  c.badRequest = badRequest.load(std::memory_order_relaxed);
  c.tooLarge = tooLarge.load(std::memory_order_relaxed);
  c.busy = busy.load(std::memory_order_relaxed);
  c.cycles = cycles.load(std::memory_order_relaxed);
  c.delivered = delivered.load(std::memory_order_relaxed);
  c.failed = failed.load(std::memory_order_relaxed);
  c.waiting = waiting.load(std::memory_order_relaxed);
  c.deliveriesFailing = failing.load(std::memory_order_relaxed);
  // Held until the return, so the error text and its time belong to the same failure.
  support::MutexLock lock(errorMutex);
  c.lastError = lastError;
  c.lastErrorAt = lastErrorAt;
  return c;
}

const StageClock* Chain::StuckStage(std::chrono::steady_clock::time_point now) const {
  // When several stages are stuck, the first in this order is the one named.
  for (const StageClock* stage : {&loop, &loader, &logic, &hal, &sender}) {
    if (stage->Stuck(now)) return stage;
  }
  return nullptr;
}

}  // namespace watch
