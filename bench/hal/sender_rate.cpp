// PUTs per second of SenderHTTP against a given keep-alive server, with the fleet-sized body.
//   hal_sender_rate URL COUNT BODY_FILE
// Writes the body to BODY_FILE (for a load generator to send the same bytes) and prints
// "sender_puts_per_sec <rate>".
#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "fleet.h"
#include "hal_generic/sender_http.h"
#include "hal_tavo/cip_comm_message_generator.h"
#include "support/channel.h"
#include "support/json_writer.h"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Hands the sender `first` (it opens the connection), notes the time, then hands it every message
// and closes the channel: the sender finishes the message in hand and returns.
asio::awaitable<void> Feed(support::Channel<hal_generic::Message>& queue,
                           const hal_generic::Message& first,
                           std::vector<hal_generic::Message>& messages, Clock::time_point& start) {
  co_await queue.async_send(boost::system::error_code(), first, asio::use_awaitable);
  start = Clock::now();
  for (auto& m : messages) {
    co_await queue.async_send(boost::system::error_code(), std::move(m), asio::use_awaitable);
  }
  queue.close();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s URL COUNT BODY_FILE\n", argv[0]);
    return 2;
  }
  const std::string url = argv[1];
  const long count = std::strtol(argv[2], nullptr, 10);
  const auto fleet = hal_bench::MakeFleet(1);
  const hal_tavo::CipCommMessageGenerator generator(fleet.map, support::CycleMode::kKept);
  const support::Result<hal_generic::TranslatedProperties> translated =
      generator.TranslateProperties(*fleet.store);
  if (!translated.ok()) {
    std::fprintf(stderr, "%s\n", translated.error().message().c_str());
    return 1;
  }
  const hal_generic::Message message = translated.value();
  {
    std::ofstream out(argv[3], std::ios::binary);
    out << message.Body();
  }

  // The messages are built before each timed round, so that only the sender's own work (encoding,
  // the PUT, reading the answer) is measured, not the copying of the test's messages.
  constexpr long kRound = 1000;
  std::chrono::duration<double> elapsed{0};
  long sent = 0;
  while (sent < count) {
    const long n = std::min(kRound, count - sent);
    std::vector<hal_generic::Message> messages(static_cast<std::size_t>(n), message);
    // The sender and the feeder share one io_context run by this thread, as in the service.
    asio::io_context ioc;
    support::Channel<hal_generic::Message> queue(ioc, 0);
    watch::Chain chain;  // counted into as in the service, not read
    Clock::time_point start;
    asio::co_spawn(ioc, hal_generic::SenderHTTP(url, queue, chain), asio::detached);
    asio::co_spawn(ioc, Feed(queue, message, messages, start), asio::detached);
    ioc.run();  // returns once the sender has returned
    elapsed += Clock::now() - start;
    sent += n;
  }
  std::printf("sender_puts_per_sec %.0f\n", static_cast<double>(sent) / elapsed.count());
  return 0;
}
