// Faults of the neighbours through the real binary: the chain keeps going and nothing is lost
// that a later message can bring again.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <boost/json.hpp>
#include <filesystem>
#include <thread>

#include "harness.h"
#include "service.h"
#include "testing/eventually.h"

namespace e2e {
namespace {

TEST(Faults, CipCommunicatorMisbehavesAndComesBack) {
  RecordingServer cip(204);
  ServiceOptions options;
  options.cip_url = "http://127.0.0.1:" + std::to_string(cip.Port()) + "/cip";
  options.extra_yaml = kCpuLoadMap;
  auto s = StartService(options);
  ASSERT_TRUE(WaitReady(*s));
  auto send = [&](int load) {
    EXPECT_EQ(HttpRequest("PUT", s->Url("/devicestatus"), CpuMessage(load)).status, 200);
  };

  cip.SetStatus(500);
  send(150);
  EXPECT_TRUE(
      s->process->WaitForOutput("msg=\"HAL layer didn't accept our message, response 500\""));

  cip.SetStatus(204);
  cip.SetDelay(2000ms);  // beyond the sender's 1-second budget
  send(150);
  EXPECT_TRUE(s->process->WaitForOutput("msg=\"failed to send content to HAL layer\""));

  cip.SetDelay(0ms);
  cip.SetMode(RecordingServer::Mode::kHangUp, 1);  // closes mid-exchange
  send(150);
  // The second failure of the kind, after the timed-out one above.
  EXPECT_TRUE(s->process->WaitForOutputCount("failed to send content to HAL layer", 2, 5s))
      << s->process->Stdout();

  const std::size_t before = cip.Requests().size();
  send(350);
  ASSERT_TRUE(cip.WaitForRequests(before + 1));
  EXPECT_EQ(cip.Requests().back().body, R"({"A":true,"F":true})");
  EXPECT_EQ(HttpRequest("GET", s->Url("/livez")).status, 200);
}

TEST(Faults, CipCommunicatorRefusesThenStarts) {
  const int cip_port = FreePort();
  ServiceOptions options;
  options.cip_url = "http://127.0.0.1:" + std::to_string(cip_port) + "/cip";
  options.extra_yaml = kCpuLoadMap;
  auto s = StartService(options);
  ASSERT_TRUE(WaitReady(*s));
  EXPECT_EQ(HttpRequest("PUT", s->Url("/devicestatus"), CpuMessage(50)).status, 200);
  EXPECT_TRUE(s->process->WaitForOutput("failed to send content to HAL layer"));

  RecordingServer cip(200, cip_port);
  EXPECT_EQ(HttpRequest("PUT", s->Url("/devicestatus"), CpuMessage(120)).status, 200);
  ASSERT_TRUE(cip.WaitForRequests(1));
  auto requests = cip.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, R"({"A":true,"F":false})");
}

TEST(Faults, SpoolDirectoryRemovedAndRecreated) {
  TempDir parent;
  const std::string spool = parent.path() + "/spool";
  std::filesystem::create_directory(spool);
  ServiceOptions options;
  options.spool_directory = spool;
  auto s = StartService(options);
  ASSERT_TRUE(WaitReady(*s));
  // Moved away in one step (the writer may be creating its temporary file at this moment), then
  // removed.
  std::filesystem::rename(spool, spool + ".gone");
  std::error_code ignored;
  std::filesystem::remove_all(spool + ".gone", ignored);
  EXPECT_TRUE(s->process->WaitForOutput("failed to serialize chainmonitoring data", 5s));
  std::filesystem::create_directory(spool);
  const std::string metrics = spool + "/device_monitoring_logic.txt";
  EXPECT_TRUE(dml_testing::Eventually([&] { return std::filesystem::exists(metrics); }));
}

TEST(Faults, UnwritableLogFileLeavesTheServiceRunning) {
  TempDir dir;
  WriteFile(dir.path() + "/blocker", "a regular file where a directory should be");
  RecordingServer cip(204);
  ServiceOptions options;
  options.cip_url = "http://127.0.0.1:" + std::to_string(cip.Port()) + "/cip";
  options.extra_yaml = kCpuLoadMap;
  options.log_file = dir.path() + "/blocker/sub/service.log";
  auto s = StartService(options);
  ASSERT_TRUE(WaitReady(*s));
  EXPECT_EQ(HttpRequest("PUT", s->Url("/devicestatus"), CpuMessage(400)).status, 200);
  EXPECT_TRUE(cip.WaitForRequests(1));
  EXPECT_EQ(cip.Requests().size(), 1u);
}

// Every hand-off between the stages is unbuffered, so a CIP communicator that does not answer
// holds the chain back to the intake at once: the sender, the HAL message controller, the logic
// controller and the loader hold one message each, and only those four are answered 200 before
// the sender gives up on its request (after 1 s). A queue anywhere between them lets a fifth
// through.
TEST(Faults, SilentCipCommunicatorHoldsTheChainBackToTheIntake) {
  RecordingServer cip(204);
  cip.SetDelay(1500ms);  // no answer within the sender's deadline
  ServiceOptions options;
  options.cip_url = "http://127.0.0.1:" + std::to_string(cip.Port()) + "/cip";
  options.extra_yaml = kCpuLoadMap;
  auto s = StartService(options);
  ASSERT_TRUE(WaitReady(*s));

  constexpr int kMessages = 8;
  std::atomic<int> answered{0};
  std::vector<std::thread> publishers;
  for (int i = 0; i < kMessages; ++i) {
    publishers.emplace_back([&, i] {
      if (HttpRequest("PUT", s->Url("/devicestatus"), CpuMessage(i)).status == 200) ++answered;
    });
  }
  ASSERT_TRUE(cip.WaitForRequests(1));
  ASSERT_EQ(cip.Requests().size(), 1u);
  const auto senderDeadline = std::chrono::steady_clock::now() + 1s;
  // Settled: at least four answered and every other message waiting at the intake, seen on
  // three views of /status in a row (the chain's loop serves them between its steps, so a
  // message still on its way through a queue shows in the next one).
  int64_t waiting = 0;
  for (int seen = 0, i = 0; seen < 3 && i < 1000; ++i) {
    waiting = Status(*s).at("chain").at("waiting").to_number<int64_t>();
    const bool settledNow = answered.load() >= 4 && waiting + answered.load() == kMessages;
    seen = settledNow ? seen + 1 : 0;
  }
  const int settled = answered.load();
  const bool beforeDeadline = std::chrono::steady_clock::now() < senderDeadline;
  s->process->Signal(SIGTERM);
  EXPECT_EQ(s->process->Wait(5s), 0);
  for (auto& t : publishers) t.join();
  ASSERT_TRUE(beforeDeadline) << "the chain did not settle before the sender's deadline";
  EXPECT_EQ(settled, 4);
  EXPECT_EQ(waiting, kMessages - 4);
  EXPECT_EQ(cip.Requests().size(), 1u);
}

TEST(Faults, SigtermWhileManyRequestsWait) {
  RecordingServer cip(204);
  cip.SetDelay(900ms);  // a slow CIP communicator holds the chain back up to the intake
  ServiceOptions options;
  options.cip_url = "http://127.0.0.1:" + std::to_string(cip.Port()) + "/cip";
  options.extra_yaml = kCpuLoadMap;
  auto s = StartService(options);
  ASSERT_TRUE(WaitReady(*s));
  std::atomic<int> answered{0};
  std::vector<std::thread> publishers;
  for (int i = 0; i < 100; ++i) {
    publishers.emplace_back([&, i] {
      if (HttpRequest("PUT", s->Url("/devicestatus"), CpuMessage(i)).status == 200) ++answered;
    });
  }
  // Requests wait at the intake while the slow chain holds the messages before them.
  int64_t waiting = 0;
  for (int i = 0; i < 500 && waiting < 50; ++i) {
    waiting = Status(*s).at("chain").at("waiting").to_number<int64_t>();
  }
  EXPECT_GE(waiting, 50) << "requests are held back by the slow chain";
  EXPECT_LT(answered.load(), 100);
  EXPECT_EQ(HttpRequest("GET", s->Url("/readyz")).status, 200) << "probes answer meanwhile";
  s->process->Signal(SIGTERM);
  EXPECT_EQ(s->process->Wait(5s), 0);
  EXPECT_NE(s->process->Stdout().find("msg=\"Shutting down\""), std::string::npos);
  for (auto& t : publishers) t.join();
}

}  // namespace
}  // namespace e2e
