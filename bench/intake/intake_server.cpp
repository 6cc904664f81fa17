// The real HTTP interface, loader and store, for load tests:
//   dml_intake_bench_server PORT           serves until killed
//   dml_intake_bench_server --sample FILE  writes the 30 KB sample message to FILE
// The loader takes every message at once and stores it (a validator that accepts everything);
// a stand-in for the logic controller takes every trigger at once.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "device_status/loader.h"
#include "device_status_store/in_memory_store.h"
#include "http/listener.h"
#include "logging/logging.h"
#include "sample_message.h"

namespace {

class AcceptAll : public hal_generic::Validator {
 public:
  bool ShouldStore(std::string_view, std::string_view) const override { return true; }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--sample") {
    std::ofstream(argv[2], std::ios::binary) << intake_bench::SampleMessage();
    return 0;
  }
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PORT | --sample FILE\n", argv[0]);
    return 2;
  }
  // Entries at info are made as in service, but only errors reach the console.
  logging::InitLogger(logging::Config{"info", "error", {}});

  auto store = device_status_store::NewDeviceStatusStore(std::chrono::nanoseconds(0));
  static support::Handoff<device_status::DeviceStatusMessage> incoming;
  static support::Handoff<std::string> trigger;
  auto loader = device_status::NewLoader(store, incoming, trigger, std::make_shared<AcceptAll>());
  std::thread([loader] { loader->DeviceStatusLoader(); }).detach();
  std::thread([] {
    while (trigger.Take()) {
    }
  }).detach();
  http::setupHTTPListener(incoming, std::atoll(argv[1]));
  return 1;  // only when listening failed
}
