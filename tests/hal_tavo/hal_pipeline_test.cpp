// The HAL output end to end: store -> controller -> sender -> a local HTTP server, and the
// storage validator over the CIP translation.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "../support/cycle_modes.h"
#include "../support/expect_ok.h"
#include "../support/unwatched_chain.h"
#include "../testing/recording_server.h"
#include "device_status_store/in_memory_store.h"
#include "hal_generic/hal_controller.h"
#include "hal_generic/sender_http.h"
#include "hal_generic/validator.h"
#include "hal_tavo/cip_comm_message_generator.h"
#include "logging/capture.h"
#include "support/loop_thread.h"

namespace hal_tavo {
namespace {

using logging::Level;

// Drives device properties from an in-memory store through the controller and the HTTP sender to a
// recording server, then checks the bodies that arrive. PipelineMap supplies the translation for
// all the tests: one mapped flag, one property with an empty target field and one unsigned8
// counter. RunPipeline owns the loop and both channels and shuts the stages down in the order the
// data flows, so results are read only after the last delivery. The validator test uses the same
// map without a pipeline.
TcmsCipZumiMap PipelineMap() {
  TcmsCipZumiMap map;
  map.Devices["COCE_IVG"] = {{"CPULoadFault", {"IVG_CPU_Fault", "bool1"}},
                             {"CPULoadAlarm", {"", "bool1"}}};
  map.Devices["COCE_IGES1"] = {{"PortDrops", {"IGES1_Drops", "unsigned8"}}};
  return map;
}

// Runs controller and sender against the server, with the translation in the given mode; calls
// between(i) before the i-th trigger.
template <typename Between>
void RunPipeline(support::CycleMode mode, device_status_store::DeviceStatusStore& store,
                 const std::string& url, int triggers, Between between) {
  const auto generator = NewCipCommMessageGenerator(PipelineMap(), mode);
  support::LoopThread loop;
  // Both channels and the generator are used by the spawned coroutines, so they have to outlive
  // them; the two get() calls below ensure that.
  support::Channel<std::string> ready(loop.context(), 0);
  support::Channel<hal_generic::Message> toSender(loop.context(), 0);
  auto controller = loop.Spawn(hal_generic::HalMsgGeneratorController(
      store, *generator, ready, toSender, support::UnwatchedChain()));
  auto sender = loop.Spawn(hal_generic::SenderHTTP(url, toSender, support::UnwatchedChain()));
  for (int i = 0; i < triggers; ++i) {
    between(i);
    loop.Send(ready, std::string("ready"));
  }
  // Closing ready is what ends the controller. toSender stays open until the controller has
  // returned, since its last run may still be sending on it.
  loop.Close(ready);
  controller.get();  // every run has handed its message to the sender
  loop.Close(toSender);
  sender.get();  // and the sender has finished the last one
  loop.Stop();
}

class HalPipeline : public ::testing::TestWithParam<support::CycleMode> {};
INSTANTIATE_TEST_SUITE_P(BothModes, HalPipeline, ::testing::ValuesIn(support::kCycleModes),
                         support::CycleModeName);

// IVG_CPU_Fault stays false throughout while the counter changes before each trigger, so each body
// shows a full resend and not just the change.
TEST_P(HalPipeline, EveryRunSendsTheWholeStoreInOrder) {
  dml_testing::RecordingServer server;
  server.SetStatus(204);
  auto store = device_status_store::NewDeviceStatusStore(std::chrono::seconds(30));
  ASSERT_OK(store->SetDeviceProperty("COCE_IVG", "CPULoadFault", "false", true));
  ASSERT_OK(store->SetDeviceProperty("COCE_IVG", "CPULoadAlarm", "true", true));
  ASSERT_OK(store->SetDeviceProperty("COCE_IGES1", "PortDrops.1", "9", true));

  // The counter is set to 0, 200 and 400 in turn. Without the wait, a run could read the value
  // meant for the next one.
  RunPipeline(GetParam(), *store, server.Url("/assemblies"), 3, [&](int i) {
    // The previous run has been delivered before the store changes again.
    ASSERT_TRUE(server.WaitForRequests(static_cast<std::size_t>(i), std::chrono::seconds(5)));
    ASSERT_OK(store->SetDeviceProperty("COCE_IGES1", "PortDrops", std::to_string(i * 200), true));
  });

  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].body, R"({"IGES1_Drops":0,"IVG_CPU_Fault":false})");
  EXPECT_EQ(requests[1].body, R"({"IGES1_Drops":200,"IVG_CPU_Fault":false})");
  // 400 does not fit unsigned8 and is sent as its maximum, 255. The 9 stored under PortDrops.1
  // appears in none of the bodies.
  EXPECT_EQ(requests[2].body, R"({"IGES1_Drops":255,"IVG_CPU_Fault":false})");
  // Three requests over one accepted connection: the sender reuses it.
  EXPECT_EQ(server.AcceptedConnections(), 1u);
}

// CPULoadAlarm maps to an empty field and RingStatus is not in the map, so neither yields anything
// to send.
TEST_P(HalPipeline, NothingTranslatableMeansNoRequest) {
  dml_testing::RecordingServer server;
  auto store = device_status_store::NewDeviceStatusStore(std::chrono::seconds(30));
  ASSERT_OK(store->SetDeviceProperty("COCE_IVG", "CPULoadAlarm", "true", true));
  ASSERT_OK(store->SetDeviceProperty("COCE_IGES1", "RingStatus", "1", true));
  // Must exist before the pipeline runs, or the warnings would be missed.
  logging::Capture capture;

  RunPipeline(GetParam(), *store, server.Url(), 2, [](int) {});

  EXPECT_EQ(capture.Count(Level::Warning, "No properties found, not generating message"), 2u);
  EXPECT_TRUE(server.Requests().empty());
  EXPECT_EQ(server.AcceptedConnections(), 0u);
}

TEST(GenericValidator, StoresMappedAndExcludedNamesOnly) {
  const auto validator = hal_generic::NewValidator(
      NewCipCommMessageGenerator(PipelineMap(), support::CycleMode::kKept));
  EXPECT_TRUE(validator->ShouldStore("COCE_IVG", "CPULoadFault"));
  EXPECT_TRUE(validator->ShouldStore("COCE_IVG", "CPULoadAlarm"));  // empty assembly field
  // COCE_ICES3 has no entry in the map, so this name is accepted whatever the device, and with its
  // port suffix.
  EXPECT_TRUE(validator->ShouldStore("COCE_ICES3", "PortTxDrops.4"));
  EXPECT_TRUE(validator->ShouldStore("ANY", "CPUPercentAverage5Min"));
  // PortDrops is mapped for COCE_IGES1 only; a mapping does not carry over to another device.
  EXPECT_FALSE(validator->ShouldStore("COCE_IVG", "PortDrops"));
  EXPECT_FALSE(validator->ShouldStore("COCE_ICES3", "Temperature"));
}

}  // namespace
}  // namespace hal_tavo
