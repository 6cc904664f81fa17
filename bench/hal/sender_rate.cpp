// PUTs per second of SenderHTTP against a given keep-alive server, with the fleet-sized body.
//   hal_sender_rate URL COUNT BODY_FILE
// Writes the body to BODY_FILE (for a load generator to send the same bytes) and prints
// "sender_puts_per_sec <rate>".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fleet.h"
#include "hal_generic/sender_http.h"
#include "hal_tavo/cip_comm_message_generator.h"
#include "support/json_writer.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s URL COUNT BODY_FILE\n", argv[0]);
    return 2;
  }
  const std::string url = argv[1];
  const long count = std::strtol(argv[2], nullptr, 10);
  const auto fleet = hal_bench::MakeFleet(1);
  const hal_tavo::CipCommMessageGenerator generator(fleet.map);
  auto [translated, err] = generator.TranslateProperties(*fleet.store);
  const hal_generic::Message message = translated;
  {
    std::ofstream out(argv[3], std::ios::binary);
    out << support::EncodeObject(message);
  }

  // The messages are built before each timed round, so that only the sender's own work (encoding,
  // the PUT, reading the answer) is measured, not the copying of the test's messages.
  constexpr long kRound = 1000;
  std::chrono::duration<double> elapsed{0};
  long sent = 0;
  while (sent < count) {
    const long n = std::min(kRound, count - sent);
    std::vector<hal_generic::Message> messages(static_cast<std::size_t>(n), message);
    support::Handoff<hal_generic::Message> queue;
    std::thread sender([&] { hal_generic::SenderHTTP(url, queue); });
    queue.Put(message);  // opens the connection
    const auto start = std::chrono::steady_clock::now();
    for (auto& m : messages) queue.Put(std::move(m));
    queue.Close();  // the sender finishes the message in hand, then returns
    sender.join();
    elapsed += std::chrono::steady_clock::now() - start;
    sent += n;
  }
  std::printf("sender_puts_per_sec %.0f\n", static_cast<double>(sent) / elapsed.count());
  return 0;
}
