/*
 * Checks a queue in which an item stays an offer until a receiver takes it. Put blocks until then,
 * PutAsync returns at once and has its callback run later, and both kinds of offer are served in
 * one order of arrival. Close ends the waiting on both sides: Put returns false and Take returns
 * nullopt. The tests poll Waiting() to know that a sender has reached the queue before they go on.
 */
#include "support/handoff.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

namespace support {
namespace {

using namespace std::chrono_literals;

// Waits until the queue holds n offers.
void WaitForOffers(const Handoff<int>& queue, std::size_t n) {
  while (queue.Waiting() != n) std::this_thread::sleep_for(1ms);
}

TEST(HandoffTest, PutWaitsUntilTheItemIsTaken) {
  Handoff<int> queue;
  std::atomic<bool> returned{false};
  bool result = false;
  std::thread sender([&] {
    result = queue.Put(1);
    returned = true;
  });
  WaitForOffers(queue, 1);
  // Gives a Put that returns too early the time to set the flag. A correct Put cannot return
  // before the Take below, so a slow machine does not fail the test.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(returned);
  EXPECT_EQ(queue.Take(), 1);
  sender.join();
  EXPECT_TRUE(result);
}

TEST(HandoffTest, WaitingSendersAreServedInArrivalOrder) {
  Handoff<int> queue;
  std::vector<std::thread> senders;
  for (int i = 1; i <= 3; ++i) {
    senders.emplace_back([&queue, i] { queue.Put(i); });
    // Without this wait the threads could reach the queue in any order, and 1, 2, 3 would not be
    // certain.
    WaitForOffers(queue, static_cast<std::size_t>(i));
  }
  queue.PutAsync(4, [] {});
  EXPECT_EQ(queue.Take(), 1);
  EXPECT_EQ(queue.Take(), 2);
  EXPECT_EQ(queue.Take(), 3);
  EXPECT_EQ(queue.Take(), 4);
  for (auto& sender : senders) sender.join();
}

TEST(HandoffTest, PutAsyncCallbackRunsOnlyOnceTaken) {
  Handoff<int> queue;
  std::atomic<int> calls{0};
  queue.PutAsync(7, [&] { ++calls; });
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(queue.Waiting(), 1u);
  EXPECT_EQ(queue.Take(), 7);
  // The callback has run by the time Take returns, as nothing here waits for it.
  EXPECT_EQ(calls, 1);
}

TEST(HandoffTest, TakeWaitsForAnOffer) {
  Handoff<int> queue;
  std::optional<int> taken;
  std::thread receiver([&] { taken = queue.Take(); });
  std::this_thread::sleep_for(20ms);
  // A null callback is accepted for a sender that needs no notice.
  queue.PutAsync(9, nullptr);
  receiver.join();
  EXPECT_EQ(taken, 9);
}

TEST(HandoffTest, CloseWakesEveryWaiterAndDropsLaterPuts) {
  // Two queues, because on a single one the sender and the receiver would serve each other and
  // neither would be left waiting.
  Handoff<int> sender_side;
  Handoff<int> receiver_side;
  bool put_result = true;
  // Starts with a value, as put_result starts with true, so the results expected below must come
  // from the calls.
  std::optional<int> taken = 0;
  std::thread sender([&] { put_result = sender_side.Put(1); });
  std::thread receiver([&] { taken = receiver_side.Take(); });
  WaitForOffers(sender_side, 1);
  std::atomic<bool> async_ran{false};
  sender_side.PutAsync(2, [&] { async_ran = true; });
  // Waiting() counts offers, not receivers, so a pause is what lets the receiver get into Take.
  std::this_thread::sleep_for(20ms);

  sender_side.Close();
  receiver_side.Close();
  sender.join();
  receiver.join();
  EXPECT_FALSE(put_result);
  EXPECT_EQ(taken, std::nullopt);
  EXPECT_EQ(sender_side.Waiting(), 0u);

  EXPECT_FALSE(sender_side.Put(3));
  sender_side.PutAsync(4, [&] { async_ran = true; });
  EXPECT_EQ(sender_side.Take(), std::nullopt);
  // Covers both callbacks: the offer pending at Close and the one made after it are dropped
  // without a call.
  EXPECT_FALSE(async_ran);
}

TEST(HandoffTest, ManySendersOneReceiverLoseNothing) {
  constexpr int kSenders = 4;
  constexpr int kItems = 500;
  Handoff<int> queue;
  std::atomic<int> async_taken{0};
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 1; i <= kItems; ++i) {
        if (s % 2 == 0) {
          ASSERT_TRUE(queue.Put(i));
        } else {
          queue.PutAsync(i, [&] { ++async_taken; });
        }
      }
    });
  }
  long long sum = 0;
  // The queue is never closed here, so each Take yields a value and can be dereferenced. Exactly 4
  // * 500 = 2000 calls empty the queue.
  for (int n = 0; n < kSenders * kItems; ++n) sum += *queue.Take();
  for (auto& sender : senders) sender.join();
  // Each sender adds 500 * 501 / 2 = 125250, so four give 501000. An item lost or taken twice
  // would change the sum.
  EXPECT_EQ(sum, static_cast<long long>(kSenders) * kItems * (kItems + 1) / 2);
  EXPECT_EQ(async_taken, kSenders / 2 * kItems);
}

}  // namespace
}  // namespace support
