// Cost of one HAL cycle on the controller's side, with debug logging off as in service: the
// translation of the whole store into the message's JSON body from scratch, and the kept
// translation after a message that changed two switches or every device.
#include <benchmark/benchmark.h>

#include <optional>
#include <string>

#include "fleet.h"
#include "hal_tavo/cip_comm_message_generator.h"

namespace {

void Count(benchmark::State& state, const hal_bench::Fleet& fleet, std::size_t bodySize) {
  state.counters["properties"] = static_cast<double>(fleet.properties);
  state.counters["map_entries"] = static_cast<double>(fleet.mapEntries);
  state.counters["body_bytes"] = static_cast<double>(bodySize);
}

void BM_TranslateFromScratch(benchmark::State& state) {
  const auto fleet = hal_bench::MakeFleet(static_cast<int>(state.range(0)));
  const hal_tavo::CipCommMessageGenerator generator(fleet.map, support::CycleMode::kFromScratch);
  std::size_t bodySize = 0;
  for (auto _ : state) {
    const hal_generic::Generation generation =
        hal_generic::translateAndGenerateFromScratch(generator, *fleet.store);
    bodySize = generation.message.value()->Body().size();
  }
  Count(state, fleet, bodySize);
}
BENCHMARK(BM_TranslateFromScratch)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

// Between runs the temperature of the given switches changes (timed with the run: it is a few
// writes).
void KeptTranslation(benchmark::State& state, const std::vector<std::string>& changing) {
  const auto fleet = hal_bench::MakeFleet(1);
  const hal_tavo::CipCommMessageGenerator generator(fleet.map, support::CycleMode::kKept);
  std::size_t bodySize = 0;
  int64_t round = 0;
  for (auto _ : state) {
    for (const std::string& name : changing) {
      (void)fleet.store->SetDeviceProperty(name, "Temperature", std::to_string(++round % 90), true);
    }
    const hal_generic::Generation generation = generator.TranslateAndGenerate(*fleet.store);
    bodySize = generation.message.value()->Body().size();
  }
  Count(state, fleet, bodySize);
}

void BM_KeptTranslationTwoSwitchesChanged(benchmark::State& state) {
  KeptTranslation(state, {"COCE_IGES3M3", "COCE_ICES7"});
}
BENCHMARK(BM_KeptTranslationTwoSwitchesChanged)->Unit(benchmark::kMicrosecond);

void BM_KeptTranslationEverySwitchChanged(benchmark::State& state) {
  std::vector<std::string> all;
  for (int i = 1; i <= 24; ++i) all.push_back("COCE_IGES" + std::to_string(i) + "M3");
  for (int i = 1; i <= 20; ++i) all.push_back("COCE_ICES" + std::to_string(i));
  KeptTranslation(state, all);
}
BENCHMARK(BM_KeptTranslationEverySwitchChanged)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
