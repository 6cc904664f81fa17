// The chain's own report: the bounded history, the transitions the loader and the sender report,
// the histograms and the stages' liveness.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "watch/chain.h"
#include "watch/history.h"

namespace watch {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Drops the times, which vary from run to run, and keeps the order of Read, so that a test can
// compare a whole history with a list of texts.
std::vector<std::string> Texts(const History& history) {
  std::vector<std::string> texts;
  for (const Transition& t : history.Read()) texts.push_back(t.kind + ": " + t.text);
  return texts;
}

// Of 250 entries the first 150 are pushed out, so t150 is the oldest one left and t249 the newest.
TEST(History, KeepsTheLastHundredOldestFirst) {
  History history;
  // A fixed start and one second per entry give strictly rising times, which the last loop needs
  // to prove the order.
  const auto start = std::chrono::system_clock::time_point() + 1000h;
  for (int i = 0; i < 250; ++i) {
    history.Add({start + std::chrono::seconds(i), "ring", fmt::format("t{}", i)});
  }
  const std::vector<Transition> kept = history.Read();
  // Fatal, because front and back of an empty vector are undefined.
  ASSERT_EQ(kept.size(), History::kCapacity);
  EXPECT_EQ(kept.front().text, "t150");
  EXPECT_EQ(kept.back().text, "t249");
  for (std::size_t i = 1; i < kept.size(); ++i) EXPECT_LT(kept[i - 1].at, kept[i].at);
}

// The writers add 4 * 500 = 2000 entries, far more than fit, so the final size must be exactly the
// capacity. The reader runs alongside them and may still see fewer, hence its weaker bound.
TEST(History, ConcurrentWritersAndReadersStayBounded) {
  History history;
  std::vector<std::thread> threads;
  for (int w = 0; w < 4; ++w) {
    threads.emplace_back([&history] {
      for (int i = 0; i < 500; ++i) history.Add({{}, "cpu", "x"});
    });
  }
  threads.emplace_back([&history] {
    for (int i = 0; i < 200; ++i) EXPECT_LE(history.Read().size(), History::kCapacity);
  });
  // Every thread is joined before the last read, and before the vector goes, since destroying a
  // joinable thread ends the program.
  for (auto& t : threads) t.join();
  EXPECT_EQ(history.Read().size(), History::kCapacity);
}

// Only a change is news, except that a device first seen unavailable is reported too, with "is
// offline" instead of "went offline". Repeating the same state adds nothing.
TEST(Chain, DeviceTransitionsOnlyWhenTheReportedAvailabilityChanges) {
  Chain chain;
  const auto at = std::chrono::system_clock::now();
  chain.DeviceReported("A", true, at);   // first seen, available: no news
  chain.DeviceReported("B", false, at);  // first seen, unavailable
  chain.DeviceReported("A", true, at);
  chain.DeviceReported("A", false, at);
  chain.DeviceReported("A", false, at);
  // The later time lets the check below tell this report from the earlier ones.
  chain.DeviceReported("A", true, at + 1s);
  EXPECT_THAT(Texts(chain.history), ElementsAre("device: B is offline", "device: A went offline",
                                                "device: A is back online"));
  EXPECT_EQ(chain.Devices().at("A").at, at + 1s);
  EXPECT_TRUE(chain.Devices().at("A").available);
  EXPECT_FALSE(chain.Devices().at("B").available);
}

// Only the first failure of a run and the first success after it make a transition, so "timeout"
// leaves no line in the history. The counters take every delivery, three of each kind, and the
// histogram takes both kinds: six.
TEST(Chain, DeliveriesStartingToFailAndRecoveringAreTransitionsWithTheLastError) {
  Chain chain;
  chain.Delivered(1ms);
  chain.DeliveryFailed(2ms, "connection refused");
  chain.DeliveryFailed(2ms, "timeout");
  chain.Delivered(1ms);
  chain.Delivered(1ms);
  chain.DeliveryFailed(2ms, "response 500");
  EXPECT_THAT(Texts(chain.history), ElementsAre("delivery: deliveries failing: connection refused",
                                                "delivery: deliveries recovered",
                                                "delivery: deliveries failing: response 500"));
  const Counters c = chain.Read();
  EXPECT_EQ(c.delivered, 3u);
  EXPECT_EQ(c.failed, 3u);
  EXPECT_TRUE(c.deliveriesFailing);
  EXPECT_EQ(c.lastError, "response 500");
  EXPECT_TRUE(c.lastErrorAt.has_value());
  EXPECT_EQ(chain.delivery.Read().count, 6u);
}

// The three received requests split into two decoded and one bad. The busy refusal comes on top
// and takes nothing back from the decoded count.
TEST(Chain, IntakeCountersAndTheWaitingRequests) {
  Chain chain;
  chain.Received();
  chain.Received();
  chain.Received();
  chain.Refused(Refusal::kBadRequest);
  chain.Decoded();
  chain.Decoded();
  chain.Refused(Refusal::kBusy);
  chain.WaitBegins();
  // Unlike the counters, the number waiting goes down again: it is 1 only between WaitBegins and
  // WaitEnds, which also records the wait's length.
  EXPECT_EQ(chain.Read().waiting, 1u);
  chain.WaitEnds(3ms);
  const Counters c = chain.Read();
  EXPECT_EQ(c.received, 3u);
  EXPECT_EQ(c.decoded, 2u);
  EXPECT_EQ(c.badRequest, 1u);
  EXPECT_EQ(c.tooLarge, 0u);
  EXPECT_EQ(c.busy, 1u);
  EXPECT_EQ(c.waiting, 0u);
  EXPECT_EQ(chain.intakeWait.Read().count, 1u);
}

TEST(Chain, CycleObserverRunsAfterEveryCycle) {
  Chain chain;
  int seen = 0;
  // The observer reads the chain from inside the call, so the cycle must be counted before it
  // runs: seen reaches 2 only in that order.
  chain.SetCycleObserver([&] { seen = static_cast<int>(chain.Read().cycles); });
  chain.CycleEnded(1ms);
  chain.CycleEnded(1ms);
  EXPECT_EQ(seen, 2);
}

TEST(Histogram, BucketsByUpperBoundAndSumsInSeconds) {
  Histogram h;
  h.Observe(0ns);
  h.Observe(50us);  // on the first bound: in the first bucket
  h.Observe(51us);  // just above it
  h.Observe(10s);   // the last bound
  h.Observe(11s);   // beyond every bound
  h.Observe(-5ms);  // a clock step backwards counts as zero
  const Histogram::Snapshot s = h.Read();
  EXPECT_EQ(s.count, 6u);
  // Buckets are not cumulative: this one holds 0 ns, 50 us and the negative value, and 51 us
  // appears only in the next.
  EXPECT_EQ(s.buckets[0], 3u);
  EXPECT_EQ(s.buckets[1], 1u);
  EXPECT_EQ(s.buckets[Histogram::kBounds.size() - 1], 1u);
  // There is one bucket more than there are bounds, and it takes everything above the last one.
  EXPECT_EQ(s.buckets[Histogram::kBounds.size()], 1u);
  // 50 us + 51 us + 10 s + 11 s, with the negative value adding nothing; the tolerance allows for
  // floating-point rounding.
  EXPECT_NEAR(s.sumSeconds, 21.000101, 1e-9);
}

// Stuck is given the time to judge by, so the test asks about the future instead of sleeping.
// Asking at 9 s and 11 s around the 10 s bound leaves a second of slack for a slow machine.
TEST(StageClock, StuckOnlyWhenBusyBeyondItsBoundOrEnded) {
  StageClock stage("loader", 10s);
  const auto now = std::chrono::steady_clock::now();
  EXPECT_FALSE(stage.Stuck(now + 1h));  // idle: never stuck
  stage.Begin();
  EXPECT_FALSE(stage.Stuck(std::chrono::steady_clock::now() + 9s));
  EXPECT_TRUE(stage.Stuck(std::chrono::steady_clock::now() + 11s));
  stage.End();
  EXPECT_FALSE(stage.Stuck(std::chrono::steady_clock::now() + 1h));
  // Unlike End, which returns the stage to idle, Ended makes it count as stuck at once, whatever
  // its bound.
  stage.Ended();
  EXPECT_TRUE(stage.Stuck(std::chrono::steady_clock::now()));
}

// With every stage idle even an hour ahead finds nothing. Once the sender is busy it is named at 6
// s but not yet at 1 s.
TEST(Chain, StuckStageNamesTheFirstStageBeyondItsBound) {
  Chain chain;
  EXPECT_EQ(chain.StuckStage(std::chrono::steady_clock::now() + 1h), nullptr);
  chain.sender.Begin();
  EXPECT_EQ(chain.StuckStage(std::chrono::steady_clock::now() + 1s), nullptr);
  const StageClock* stuck = chain.StuckStage(std::chrono::steady_clock::now() + 6s);
  ASSERT_NE(stuck, nullptr);
  EXPECT_STREQ(stuck->Name(), "HAL sender");
}

}  // namespace
}  // namespace watch
