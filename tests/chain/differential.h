#pragma once
// The chain after the intake, twice: once in the kept mode (the calculations and the translation
// keep what they computed and redo only what a message changed) and once from scratch after
// every message. Both get the same messages; after each one the store, the HAL body and the log
// lines must be the same. Shared by the differential test and its fuzz target.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "device_status/message.h"
#include "device_status_store/in_memory_store.h"
#include "hal_tavo/tcms_map.h"
#include "logging/capture.h"
#include "support/cycle_mode.h"

namespace chain_test {

// Picks a number below n (n > 0); the source of every choice a sequence makes.
using Pick = std::function<uint32_t(uint32_t n)>;

// A translation map for the devices Messages draws from: totals, status properties of each data
// type, an entry with an empty field, one with an unknown data type, two entries that name one
// field (on one device and on two devices), and calculated properties left out of the map.
hal_tavo::TcmsCipZumiMap DifferentialMap();

// The next message: a few devices of the ring, the edge switches, COCE_IVG or a device the map
// does not know, each reporting counters (readable or not), status properties, unmapped names or
// the ring status, or reported unavailable. The first message carries the whole ring.
device_status::DeviceStatusMessage NextMessage(const Pick& pick, bool first);

// What one side shows after a message.
struct Outcome {
  using Store = std::map<std::string,
                         std::vector<std::pair<std::string, device_status_store::DeviceProperty>>>;
  std::optional<std::string> body;  // the HAL body, when a message is made
  Store store;                      // by device, its properties in name order
  std::vector<std::string> lines;   // "level message | error", sorted
};

class Chain {
 public:
  // The calculations and the translation run in this mode; from scratch is the reference.
  explicit Chain(support::CycleMode mode);
  ~Chain();
  // Stores the message, runs one calculation cycle and one translation; threshold is the log
  // level for this message (debug lines on or off).
  Outcome Step(const device_status::DeviceStatusMessage& message, logging::Level threshold);

 private:
  struct Parts;
  std::unique_ptr<Parts> parts;
};

// Runs count messages through both chains and returns the description of the first difference
// (the message number, which part differs and both versions), or an empty text. withDebug: some
// messages go through with debug lines on; the kept chain, which does not log a line per
// property, must give the same store, body and lines of the other levels all the same.
std::string CompareChains(const Pick& pick, int count, bool withDebug);

}  // namespace chain_test
