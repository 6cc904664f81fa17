// Decoding throughput of a realistic device-status message.
#include <benchmark/benchmark.h>

#include "device_status/decode.h"
#include "sample_message.h"

static void BM_DecodeDeviceStatusMessage(benchmark::State& state) {
  const std::string body = intake_bench::SampleMessage(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto result = device_status::DecodeDeviceStatusMessage(body);
    if (result.second) state.SkipWithError(result.second.message().c_str());
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  state.counters["body_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_DecodeDeviceStatusMessage)->Arg(24)->Arg(1);

BENCHMARK_MAIN();
