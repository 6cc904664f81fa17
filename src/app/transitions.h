#pragma once
// The ring and CPU transitions of the history: after every calculation cycle, what the derived
// values of COCE_IVG say now against what they said after the last cycle.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "device_status_store/store.h"
#include "watch/history.h"

namespace app {

enum class RingState { kUndetermined, kClosed, kOpen };
std::string_view RingStateName(RingState state);  // "undetermined", "closed", "open"

// What the derived values of COCE_IVG say; the transitions are the differences between two of
// them.
struct Observed {
  RingState ring = RingState::kUndetermined;
  std::string openA, openB;  // the two switches the ring is open between
  bool cpuAlarm = false;
  bool cpuFault = false;
  friend bool operator==(const Observed&, const Observed&) = default;
};

// What the computer's stored values say (nothing known: undetermined, no alarm, no fault).
Observed ObserveComputer(const device_status_store::Device& computer);

// A stored "true" or "false"; nullopt for an absent property or any other value.
std::optional<bool> StoredFlag(const device_status_store::Device& device,
                               std::string_view property);

// The transitions from one observation to the next, as history entries (kind and text): the
// ring first, then the CPU alarm, then the fault.
std::vector<std::pair<std::string, std::string>> TransitionsBetween(const Observed& before,
                                                                    const Observed& after);

// Finds the transitions each cycle made and adds them to the history. Both outlive it.
class TransitionFinder {
 public:
  TransitionFinder(const device_status_store::DeviceStatusStore& store, watch::History& history)
      : store(store), history(history) {}
  TransitionFinder(const TransitionFinder&) = delete;
  TransitionFinder& operator=(const TransitionFinder&) = delete;

  // After a cycle (on the chain's thread only): records the ring and CPU transitions it made.
  void Check();

 private:
  const device_status_store::DeviceStatusStore& store;
  watch::History& history;
  Observed lastObserved;
  std::string ringStatusText;  // the values the last observation was made from
  std::string opened1Text, opened2Text, alarmText, faultText;
};

}  // namespace app
