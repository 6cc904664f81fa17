// Decoding throughput of a realistic device-status message.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include "device_status/decode.h"
#include "device_status/loader.h"
#include "device_status_store/in_memory_store.h"
#include "sample_message.h"

// The body is built before the loop, so only decoding is timed.
static void BM_DecodeDeviceStatusMessage(benchmark::State& state) {
  const std::string body = intake_bench::SampleMessage(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto result = device_status::DecodeDeviceStatusMessage(body);
    if (!result.ok()) state.SkipWithError(result.error().message().c_str());
    // Marks the result as used, so that the compiler cannot drop the decoding.
    benchmark::DoNotOptimize(result);
  }
  // Lets the library report bytes per second: passes times the size of one body.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  state.counters["body_bytes"] = static_cast<double>(body.size());
}
// The argument is the number of switches: 24 gives the full message, 1 shows how much of the cost
// does not grow with the devices.
BENCHMARK(BM_DecodeDeviceStatusMessage)->Arg(24)->Arg(1);

// The loader's part of one message: storing its 216 properties into the real store.
class AcceptAll : public hal_generic::Validator {
 public:
  bool ShouldStore(std::string_view, std::string_view) const override { return true; }
};

// Decodes once, outside the timing, and calls the loader's storing step directly. The io_context
// is never run and nothing passes through the channels; they are there because NewLoader needs
// them.
static void BM_StoreReceivedProperties(benchmark::State& state) {
  const support::Result<device_status::DeviceStatusMessage> decoded =
      device_status::DecodeDeviceStatusMessage(intake_bench::SampleMessage());
  if (!decoded.ok()) {
    state.SkipWithError(decoded.error().message().c_str());
    return;
  }
  // Refers into decoded, which must therefore outlive the loop.
  const device_status::DeviceStatusMessage& message = decoded.value();
  auto store = device_status_store::NewDeviceStatusStore(std::chrono::nanoseconds(0));
  boost::asio::io_context ioc(1);
  support::Channel<device_status::DeviceStatusMessage> incoming(ioc, 0);
  support::Channel<std::string> trigger(ioc, 0);
  watch::Chain chain;  // counted into as in the service, not read
  auto loader =
      device_status::NewLoader(store, incoming, trigger, std::make_shared<AcceptAll>(), chain);
  // Every pass stores the same message, so only the first one brings new properties; later passes
  // write values the store has already been given.
  for (auto _ : state) loader->StoreReceivedProperties(message);
}
BENCHMARK(BM_StoreReceivedProperties);

BENCHMARK_MAIN();
