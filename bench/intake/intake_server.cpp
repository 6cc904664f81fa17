// The real HTTP interface, loader and store, for load tests:
//   dml_intake_bench_server PORT           serves until killed
//   dml_intake_bench_server --sample FILE  writes the 30 KB sample message to FILE
// The loader takes every message at once and stores it (a validator that accepts everything);
// a stand-in for the logic controller takes every trigger at once.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "app/routes.h"
#include "device_status/loader.h"
#include "device_status_store/in_memory_store.h"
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

  // The service's model: the intake and the loader on one io_context run by this thread.
  auto store = device_status_store::NewDeviceStatusStore(std::chrono::nanoseconds(0));
  boost::asio::io_context ioc(1);
  support::Channel<device_status::DeviceStatusMessage> incoming(ioc, 0);
  support::Channel<std::string> trigger(ioc, 0);
  watch::Chain chain;  // counted into as in the service, not read
  auto loader =
      device_status::NewLoader(store, incoming, trigger, std::make_shared<AcceptAll>(), chain);
  boost::asio::co_spawn(ioc, loader->DeviceStatusLoader(), boost::asio::detached);
  boost::asio::co_spawn(
      ioc,
      [&]() -> boost::asio::awaitable<void> {
        for (;;) {
          auto [ec, item] =
              co_await trigger.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
          if (ec) co_return;
        }
      },
      boost::asio::detached);
  app::setupHTTPListener(ioc, incoming, std::atoll(argv[1]), chain);
  ioc.run();
  return 1;
}
