// The store and the logic stage on a realistic fleet store: 24 ring switches "COCE_IGES..." with
// 52 ports each (PortRxDrops.N, PortDrops.N, PortCRCAlignment.N and a RingStatus), 20
// "COCE_ICES..." switches with 24 ports each (PortRxDrops.N, PortTxDrops.N, PortCRCAlignment.N)
// and "COCE_IVG" with its CPU load: about 5,300 properties. The argument multiplies the ports
// per switch, to show how the cost grows with the number of properties read.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "device_status_store/in_memory_store.h"
#include "logging/logging.h"
#include "logic_generic/logic_controller.h"
#include "logic_tavo/cpu_load_fault.h"
#include "logic_tavo/port_alignment.h"
#include "logic_tavo/port_drop.h"
#include "logic_tavo/ring_status.h"
#include "support/loop_thread.h"

namespace {

using device_status_store::InMemoryDeviceStatusStore;

std::vector<std::string> IcesNames() {
  std::vector<std::string> names;
  for (int i = 1; i <= 20; ++i) names.push_back("COCE_ICES" + std::to_string(i));
  return names;
}

std::shared_ptr<InMemoryDeviceStatusStore> NewFleetStore(int scale) {
  auto store = device_status_store::NewDeviceStatusStore(std::chrono::seconds(30));
  const auto& ring = logic_tavo::RingGeometryDefault();
  for (std::size_t d = 0; d < ring.size(); ++d) {
    for (int port = 1; port <= 52 * scale; ++port) {
      const std::string n = std::to_string(port);
      store->SetDeviceProperty(ring[d], "PortRxDrops." + n, std::to_string(port % 17), true);
      store->SetDeviceProperty(ring[d], "PortDrops." + n, std::to_string(port % 5), true);
      store->SetDeviceProperty(ring[d], "PortCRCAlignment." + n, std::to_string(port % 3), true);
    }
    store->SetDeviceProperty(ring[d], "RingStatus", d == 7 || d == 8 ? "1" : "2", true);
  }
  for (const std::string& name : IcesNames()) {
    for (int port = 1; port <= 24 * scale; ++port) {
      const std::string n = std::to_string(port);
      store->SetDeviceProperty(name, "PortRxDrops." + n, std::to_string(port % 11), true);
      store->SetDeviceProperty(name, "PortTxDrops." + n, std::to_string(port % 7), true);
      store->SetDeviceProperty(name, "PortCRCAlignment." + n, std::to_string(port % 2), true);
    }
  }
  store->SetDeviceProperty("COCE_IVG", "CPUPercentAverage5Min", "123", true);
  return store;
}

std::size_t CountProperties(const InMemoryDeviceStatusStore& store) {
  std::size_t n = 0;
  for (const auto& [name, device] : store.ListAllProperties()) n += device.Properties.size();
  return n;
}

std::vector<std::shared_ptr<const logic_generic::LogicInstance>> TavoInstances() {
  return {logic_tavo::NewRingStatus(false), logic_tavo::NewPortDrop(),
          std::make_shared<logic_tavo::PortAlignment>(),
          std::make_shared<logic_tavo::CPULoadFault>()};
}

// Between cycles the loader brings a new value of one counter per switch, so every total
// changes and every cycle writes (nothing is skipped as unchanged). The 88 writes are part of
// the measured time (BM_BumpCounters shows their share); pausing the timer costs more than
// they do.
void BumpCounters(InMemoryDeviceStatusStore& store, int64_t round) {
  const std::string value = std::to_string(round);
  for (const auto& name : logic_tavo::RingGeometryDefault()) {
    store.SetDeviceProperty(name, "PortDrops.1", value, true);
    store.SetDeviceProperty(name, "PortCRCAlignment.1", value, true);
  }
  for (const auto& name : IcesNames()) {
    store.SetDeviceProperty(name, "PortTxDrops.1", value, true);
    store.SetDeviceProperty(name, "PortCRCAlignment.1", value, true);
  }
}

void QuietLogs() {
  static const bool done = [] {
    logging::InitLogger(logging::Config{"warning", "warning", {}});
    return true;
  }();
  (void)done;
}

// All four instances one after the other through performCalculationETL (extract, calculate,
// store), with fresh counter values before every cycle.
void BM_FullCycleSequential(benchmark::State& state) {
  QuietLogs();
  auto store = NewFleetStore(static_cast<int>(state.range(0)));
  const auto instances = TavoInstances();
  int64_t round = 0;
  for (auto _ : state) {
    BumpCounters(*store, ++round);
    for (const auto& instance : instances)
      logic_generic::performCalculationETL(*instance, *store, support::CycleMode::kKept);
  }
  state.counters["properties"] = static_cast<double>(CountProperties(*store));
}

// One LogicController cycle: trigger in, the four instances as tasks on the controller's loop,
// "ready" out (the hand-offs cross from the benchmark's thread to the loop's and back).
void BM_ControllerCycle(benchmark::State& state) {
  QuietLogs();
  auto store = NewFleetStore(static_cast<int>(state.range(0)));
  support::LoopThread loop;
  support::Channel<std::string> trigger(loop.context(), 0), ready(loop.context(), 0);
  watch::Chain chain;  // counted into as in the service, not read
  auto controller = loop.Spawn(logic_generic::LogicController(
      *store, TavoInstances(), support::CycleMode::kKept, trigger, ready, chain));
  int64_t round = 0;
  for (auto _ : state) {
    BumpCounters(*store, ++round);
    loop.Send(trigger, std::string("calculate"));
    benchmark::DoNotOptimize(loop.Receive(ready));
  }
  loop.Close(trigger);
  controller.get();
  loop.Stop();
  state.counters["properties"] = static_cast<double>(CountProperties(*store));
}

// The same cycle when no counter changed since the last one (unchanged totals are not
// rewritten).
void BM_ControllerCycleUnchanged(benchmark::State& state) {
  QuietLogs();
  auto store = NewFleetStore(static_cast<int>(state.range(0)));
  support::LoopThread loop;
  support::Channel<std::string> trigger(loop.context(), 0), ready(loop.context(), 0);
  watch::Chain chain;  // counted into as in the service, not read
  auto controller = loop.Spawn(logic_generic::LogicController(
      *store, TavoInstances(), support::CycleMode::kKept, trigger, ready, chain));
  for (auto _ : state) {
    loop.Send(trigger, std::string("calculate"));
    benchmark::DoNotOptimize(loop.Receive(ready));
  }
  loop.Close(trigger);
  controller.get();
  loop.Stop();
}

// The sequential cycle while another reader (as the HAL translation does) holds a snapshot of
// the whole table taken after the loader's writes: every total written then parts a property
// map from the snapshot.
void BM_FullCycleWhileSnapshotHeld(benchmark::State& state) {
  QuietLogs();
  auto store = NewFleetStore(static_cast<int>(state.range(0)));
  const auto instances = TavoInstances();
  int64_t round = 0;
  for (auto _ : state) {
    BumpCounters(*store, ++round);
    const auto snapshot = store->ListAllProperties();
    for (const auto& instance : instances)
      logic_generic::performCalculationETL(*instance, *store, support::CycleMode::kKept);
    benchmark::DoNotOptimize(snapshot);
  }
}

void BM_BumpCounters(benchmark::State& state) {
  auto store = NewFleetStore(static_cast<int>(state.range(0)));
  int64_t round = 0;
  for (auto _ : state) BumpCounters(*store, ++round);
}

void BM_ListAllProperties(benchmark::State& state) {
  auto store = NewFleetStore(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(store->ListAllProperties());
  state.counters["properties"] = static_cast<double>(CountProperties(*store));
}

// Each instance's procedure alone, on the fleet store (range(1) is its position in the list:
// ring status, port drops, port CRC alignment, CPU load fault).
void BM_InstanceETL(benchmark::State& state) {
  QuietLogs();
  auto store = NewFleetStore(static_cast<int>(state.range(0)));
  const auto instance = TavoInstances()[static_cast<std::size_t>(state.range(1))];
  state.SetLabel(instance->GetName());
  int64_t round = 0;
  for (auto _ : state) {
    BumpCounters(*store, ++round);
    logic_generic::performCalculationETL(*instance, *store, support::CycleMode::kKept);
  }
}

void Configure(benchmark::internal::Benchmark* b) {
  b->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
}

BENCHMARK(BM_FullCycleSequential)->Apply(Configure);
BENCHMARK(BM_ControllerCycle)->Apply(Configure)->UseRealTime();
BENCHMARK(BM_ControllerCycleUnchanged)->Apply(Configure)->UseRealTime();
BENCHMARK(BM_FullCycleWhileSnapshotHeld)->Apply(Configure);
BENCHMARK(BM_BumpCounters)->Apply(Configure);
BENCHMARK(BM_ListAllProperties)->Apply(Configure);
BENCHMARK(BM_InstanceETL)
    ->ArgsProduct({{1}, {0, 1, 2, 3}})
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
