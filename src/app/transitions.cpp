/*
 * Turns the computer's stored texts into an Observed value and words the differences between two
 * such values as history entries. Check reads the device once per call and compares the raw texts
 * with those it kept; only when one differs does it go on to Observe and TransitionsBetween.
 * ObserveComputer goes through the same Observe, so both judge a stored text alike.
 */
#include "app/transitions.h"

#include <fmt/format.h>

#include <chrono>

#include "logic_tavo/ring_status.h"
#include "tavo_names/tavo_names.h"

namespace app {

namespace {

using namespace tavo_names;  // the devices and properties of the train type

// The result points into the device's own property map and holds only while that device lives;
// null means the property is absent.
const std::string* Value(const device_status_store::Device& device, std::string_view property) {
  auto found = device.Properties.find(property);
  return found == device.Properties.end() ? nullptr : &found->second.Value;
}

// The match is exact: "True" or "1" counts as unknown, like an absent text.
std::optional<bool> Flag(const std::string* text) {
  if (text == nullptr) return std::nullopt;
  if (*text == "true") return true;
  if (*text == "false") return false;
  return std::nullopt;
}

// The two switches are taken only for an open ring, so names left over beside a closed one do not
// make two observations differ. An absent or unreadable flag becomes false here, while StoredFlag
// keeps it unknown.
Observed Observe(const std::string* ringStatus, const std::string* opened1,
                 const std::string* opened2, const std::string* alarm, const std::string* fault) {
  Observed observed;
  if (ringStatus != nullptr && *ringStatus == logic_tavo::kRingClosed) {
    observed.ring = RingState::kClosed;
  } else if (ringStatus != nullptr && *ringStatus == logic_tavo::kRingOpen) {
    observed.ring = RingState::kOpen;
    observed.openA = opened1 != nullptr ? *opened1 : "";
    observed.openB = opened2 != nullptr ? *opened2 : "";
  }
  observed.cpuAlarm = Flag(alarm).value_or(false);
  observed.cpuFault = Flag(fault).value_or(false);
  return observed;
}

// Absent equals empty because Check keeps an absent value as an empty text; otherwise an absent
// property would look changed on every call.
bool SameText(const std::string* value, const std::string& last) {
  return value == nullptr ? last.empty() : *value == last;
}

}  // namespace

std::string_view RingStateName(RingState state) {
  switch (state) {
    case RingState::kClosed:
      return "closed";
    case RingState::kOpen:
      return "open";
    case RingState::kUndetermined:
      break;
  }
  return "undetermined";
}

Observed ObserveComputer(const device_status_store::Device& computer) {
  return Observe(Value(computer, kRingStatusOutput), Value(computer, kRingOpened1),
                 Value(computer, kRingOpened2), Value(computer, kCpuLoadAlarm),
                 Value(computer, kCpuLoadFault));
}

std::optional<bool> StoredFlag(const device_status_store::Device& device,
                               std::string_view property) {
  return Flag(Value(device, property));
}

std::vector<std::pair<std::string, std::string>> TransitionsBetween(const Observed& before,
                                                                    const Observed& after) {
  std::vector<std::pair<std::string, std::string>> transitions;
  // A ring that stays open but between other switches is a transition too: moving from A and B to
  // B and C gives a second "ring opened" entry with no "ring closed" before it.
  const bool openMoved = after.ring == RingState::kOpen &&
                         (before.openA != after.openA || before.openB != after.openB);
  if (before.ring != after.ring || openMoved) {
    switch (after.ring) {
      case RingState::kClosed:
        transitions.emplace_back("ring", "ring closed");
        break;
      case RingState::kOpen:
        transitions.emplace_back(
            "ring", fmt::format("ring opened between {} and {}", after.openA, after.openB));
        break;
      case RingState::kUndetermined:
        transitions.emplace_back("ring", "ring status undetermined");
        break;
    }
  }
  if (before.cpuAlarm != after.cpuAlarm) {
    transitions.emplace_back("cpu", after.cpuAlarm ? "CPU load alarm on" : "CPU load alarm off");
  }
  if (before.cpuFault != after.cpuFault) {
    transitions.emplace_back("cpu", after.cpuFault ? "CPU load fault on" : "CPU load fault off");
  }
  return transitions;
}

void TransitionFinder::Check() {
  // One device read per cycle; nothing is allocated unless a value changed.
  const support::Result<device_status_store::Device> found = store.GetDevice(kComputer);
  // A failed read leaves the kept texts and observation alone, so the next good read is compared
  // with the last good one.
  if (!found.ok()) return;
  const device_status_store::Device& device = found.value();
  const std::string* ringStatus = Value(device, kRingStatusOutput);
  const std::string* opened1 = Value(device, kRingOpened1);
  const std::string* opened2 = Value(device, kRingOpened2);
  const std::string* alarm = Value(device, kCpuLoadAlarm);
  const std::string* fault = Value(device, kCpuLoadFault);
  if (SameText(ringStatus, ringStatusText) && SameText(opened1, opened1Text) &&
      SameText(opened2, opened2Text) && SameText(alarm, alarmText) && SameText(fault, faultText)) {
    return;
  }
  ringStatusText = ringStatus != nullptr ? *ringStatus : "";
  opened1Text = opened1 != nullptr ? *opened1 : "";
  opened2Text = opened2 != nullptr ? *opened2 : "";
  alarmText = alarm != nullptr ? *alarm : "";
  faultText = fault != nullptr ? *fault : "";

  // Different texts can still give equal observations: a ring status going from one unknown text
  // to another stays undetermined and adds no entry.
  const Observed observed = Observe(ringStatus, opened1, opened2, alarm, fault);
  const auto now = std::chrono::system_clock::now();
  // The entries of one call share one time. As lastObserved starts undetermined with both flags
  // off, the first read of a closed ring adds "ring closed".
  for (auto& [kind, text] : TransitionsBetween(lastObserved, observed)) {
    history.Add({now, std::move(kind), std::move(text)});
  }
  lastObserved = observed;
}

}  // namespace app
