// Cost of one HAL cycle on the controller's side: translating the whole store, generating the
// message and encoding the JSON body, with debug logging off as in service.
#include <benchmark/benchmark.h>

#include <optional>

#include "fleet.h"
#include "hal_tavo/cip_comm_message_generator.h"
#include "support/json_writer.h"

namespace {

void BM_TranslateGenerateEncode(benchmark::State& state) {
  const auto fleet = hal_bench::MakeFleet(static_cast<int>(state.range(0)));
  const hal_tavo::CipCommMessageGenerator generator(fleet.map);
  std::size_t bodySize = 0;
  for (auto _ : state) {
    support::Result<hal_generic::TranslatedProperties> translated =
        generator.TranslateProperties(*fleet.store);
    const support::Result<std::optional<hal_generic::Message>> message =
        generator.GenerateMessage(std::move(translated).value());
    std::string body = support::EncodeObject(*message.value());
    bodySize = body.size();
    benchmark::DoNotOptimize(body);
  }
  state.counters["properties"] = static_cast<double>(fleet.properties);
  state.counters["map_entries"] = static_cast<double>(fleet.mapEntries);
  state.counters["body_bytes"] = static_cast<double>(bodySize);
}
BENCHMARK(BM_TranslateGenerateEncode)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
