#include "watch/chain.h"

#include <fmt/format.h>

#include <utility>

namespace watch {

void Histogram::Observe(std::chrono::nanoseconds duration) {
  const int64_t nanos = duration.count() < 0 ? 0 : duration.count();
  std::size_t bucket = 0;
  while (bucket < kBoundsNanoseconds.size() && nanos > kBoundsNanoseconds[bucket]) ++bucket;
  buckets_[bucket].fetch_add(1, std::memory_order_relaxed);
  sumNanoseconds_.fetch_add(static_cast<uint64_t>(nanos), std::memory_order_relaxed);
}

Histogram::Snapshot Histogram::Read() const {
  Snapshot snapshot;
  for (std::size_t i = 0; i < buckets_.size(); ++i) {
    snapshot.buckets[i] = buckets_[i].load(std::memory_order_relaxed);
    snapshot.count += snapshot.buckets[i];
  }
  snapshot.sumSeconds = static_cast<double>(sumNanoseconds_.load(std::memory_order_relaxed)) * 1e-9;
  return snapshot;
}

int64_t StageClock::Now() {
  const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  return now == 0 ? 1 : now;  // 0 means idle
}

bool StageClock::Stuck(std::chrono::steady_clock::time_point now) const {
  if (ended_.load(std::memory_order_relaxed)) return true;
  const int64_t since = busySince_.load(std::memory_order_relaxed);
  if (since == 0) return false;
  return now.time_since_epoch().count() - since > bound_.count();
}

void Chain::Refused(Refusal kind) {
  switch (kind) {
    case Refusal::kBadRequest:
      Add(badRequest_);
      break;
    case Refusal::kTooLarge:
      Add(tooLarge_);
      break;
    case Refusal::kBusy:
      Add(busy_);
      break;
  }
}

void Chain::WaitEnds(std::chrono::nanoseconds waited) {
  waiting_.fetch_sub(1, std::memory_order_relaxed);
  intakeWait.Observe(waited);
}

void Chain::DeviceReported(std::string_view device, bool available,
                           std::chrono::system_clock::time_point at) {
  auto known = devices_.find(device);
  if (known == devices_.end()) {
    devices_.emplace(std::string(device), DeviceReport{available, at});
    // A device heard of for the first time is news only when it is not available.
    if (!available) history.Add({at, "device", fmt::format("{} is offline", device)});
    return;
  }
  DeviceReport& report = known->second;
  report.at = at;
  if (report.available == available) return;
  report.available = available;
  history.Add(
      {at, "device", fmt::format("{} {}", device, available ? "is back online" : "went offline")});
}

void Chain::CycleEnded(std::chrono::nanoseconds took) {
  Add(cycles_);
  cycle.Observe(took);
  if (cycleObserver_) cycleObserver_();
}

void Chain::Delivered(std::chrono::nanoseconds took) {
  Add(delivered_);
  delivery.Observe(took);
  if (failing_.load(std::memory_order_relaxed)) {
    failing_.store(false, std::memory_order_relaxed);
    history.Add({std::chrono::system_clock::now(), "delivery", "deliveries recovered"});
  }
}

void Chain::DeliveryFailed(std::chrono::nanoseconds took, std::string_view error) {
  Add(failed_);
  delivery.Observe(took);
  const auto now = std::chrono::system_clock::now();
  {
    support::MutexLock lock(errorMutex_);
    if (!lastError_ || *lastError_ != error) lastError_.emplace(error);
    lastErrorAt_ = now;
  }
  if (!failing_.load(std::memory_order_relaxed)) {
    failing_.store(true, std::memory_order_relaxed);
    history.Add({now, "delivery", fmt::format("deliveries failing: {}", error)});
  }
}

Counters Chain::Read() const {
  Counters c;
  c.received = received_.load(std::memory_order_relaxed);
  c.decoded = decoded_.load(std::memory_order_relaxed);
  c.badRequest = badRequest_.load(std::memory_order_relaxed);
  c.tooLarge = tooLarge_.load(std::memory_order_relaxed);
  c.busy = busy_.load(std::memory_order_relaxed);
  c.cycles = cycles_.load(std::memory_order_relaxed);
  c.delivered = delivered_.load(std::memory_order_relaxed);
  c.failed = failed_.load(std::memory_order_relaxed);
  c.waiting = waiting_.load(std::memory_order_relaxed);
  c.deliveriesFailing = failing_.load(std::memory_order_relaxed);
  support::MutexLock lock(errorMutex_);
  c.lastError = lastError_;
  c.lastErrorAt = lastErrorAt_;
  return c;
}

const StageClock* Chain::StuckStage(std::chrono::steady_clock::time_point now) const {
  for (const StageClock* stage : {&loop, &loader, &logic, &hal, &sender}) {
    if (stage->Stuck(now)) return stage;
  }
  return nullptr;
}

}  // namespace watch
