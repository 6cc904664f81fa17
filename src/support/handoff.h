#pragma once
// Handoff<T>: an unbuffered hand-off queue between tasks. A put completes only when a receiver
// has taken the item; waiting senders are served first come, first served.
//
//   Put(item)                 blocks the calling thread until the item is taken.
//   PutAsync(item, on_taken)  returns at once; on_taken() runs on the taker's thread right after
//                             the item was taken (an asynchronous sender, e.g. an HTTP request,
//                             waits without holding a thread).
//   Take()                    blocks until an item is offered and returns it; std::nullopt once
//                             the queue is closed.
//
// Close() exists for tests and tools: it wakes every waiter; pending and later puts are dropped.
// The service itself never closes its queues.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace support {

template <typename T>
class Handoff {
 public:
  Handoff() = default;
  Handoff(const Handoff&) = delete;
  Handoff& operator=(const Handoff&) = delete;

  // Offers item and waits until a receiver has taken it. Returns false if the queue was closed
  // before the item was taken.
  bool Put(T item) {
    auto waiter = std::make_shared<SyncWaiter>();
    std::unique_lock lock(mutex_);
    if (closed_) return false;
    pending_.push_back(Offer{std::move(item), waiter, {}});
    item_offered_.notify_one();
    waiter->cv.wait(lock, [&] { return waiter->done; });
    return waiter->taken;
  }

  // Offers item without blocking; on_taken runs (on the taker's thread, outside the queue's lock)
  // once a receiver has taken it. If the queue is closed first, on_taken never runs.
  void PutAsync(T item, std::function<void()> on_taken) {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    pending_.push_back(Offer{std::move(item), nullptr, std::move(on_taken)});
    item_offered_.notify_one();
  }

  // Waits for the next offered item (oldest first) and takes it.
  std::optional<T> Take() {
    std::unique_lock lock(mutex_);
    item_offered_.wait(lock, [&] { return closed_ || !pending_.empty(); });
    if (pending_.empty()) return std::nullopt;
    Offer offer = std::move(pending_.front());
    pending_.pop_front();
    if (offer.waiter) {
      offer.waiter->done = true;
      offer.waiter->taken = true;
    }
    lock.unlock();
    // Woken after the unlock, so the sender does not block again on the queue's lock at once;
    // the offer keeps the waiter alive until then.
    if (offer.waiter) offer.waiter->cv.notify_one();
    if (offer.on_taken) offer.on_taken();
    return std::optional<T>(std::move(offer.item));
  }

  // Number of offers waiting to be taken (for tests and benchmarks).
  std::size_t Waiting() const {
    std::lock_guard lock(mutex_);
    return pending_.size();
  }

  void Close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (auto& offer : pending_) {
      if (offer.waiter) {
        offer.waiter->done = true;
        offer.waiter->cv.notify_one();
      }
    }
    pending_.clear();
    item_offered_.notify_all();
  }

 private:
  struct SyncWaiter {
    std::condition_variable cv;
    bool done = false;
    bool taken = false;
  };
  struct Offer {
    T item;
    std::shared_ptr<SyncWaiter> waiter;
    std::function<void()> on_taken;
  };

  mutable std::mutex mutex_;
  std::condition_variable item_offered_;
  std::deque<Offer> pending_;
  bool closed_ = false;
};

}  // namespace support
