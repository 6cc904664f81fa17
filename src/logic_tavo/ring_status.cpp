/*
 * Works out whether the ring of switches is closed, open or undetermined, and between which two
 * switches it is open, from the value each switch reports. The calculation turns the extracted
 * values into ring positions with findIndicesWithRing1, then into a state and two names with
 * determineNewProperties. ExtractAndCalculate repeats both steps only when a value differs from
 * the one it kept, and its cursor, inputs and result are shared between calls under the mutex.
 * Positions stand for switches throughout, so the order of the geometry list decides the outcome.
 */
#include "logic_tavo/ring_status.h"

#include <algorithm>
#include <utility>

#include "tavo_names/tavo_names.h"

namespace logic_tavo {

namespace {
constexpr std::string_view kInputProperty = tavo_names::kRingStatusInput;
constexpr std::string_view kDevice = tavo_names::kComputer;
}  // namespace

// Moving a name in this list changes the reported state, because position 0 and the pairs of
// neighbours are what determineNewProperties goes by. The static list is built at the first call,
// and the returned reference stays valid after it.
const std::vector<std::string>& RingGeometry5Car() {
  static const std::vector<std::string> geometry = {
      "COCE_IGES2M3", "COCE_IGES1M3", "COCE_IGES3H2", "COCE_IGES2H2", "COCE_IGES1H2",
      "COCE_IGES3M2", "COCE_IGES2M2", "COCE_IGES1M2", "COCE_IGES1H1", "COCE_IGES2H1",
      "COCE_IGES3H1", "COCE_IGES1M1", "COCE_IGES2M1", "COCE_IGES3M1", "COCE_IGES3M3"};
  return geometry;
}

const std::vector<std::string>& RingGeometryDefault() {
  static const std::vector<std::string> geometry = {
      "COCE_IGES2M3", "COCE_IGES3M3", "COCE_IGES3M5", "COCE_IGES2M5", "COCE_IGES1M5",
      "COCE_IGES1H2", "COCE_IGES2H2", "COCE_IGES3H2", "COCE_IGES1M6", "COCE_IGES2M6",
      "COCE_IGES3M6", "COCE_IGES1M4", "COCE_IGES2M4", "COCE_IGES3M4", "COCE_IGES3M2",
      "COCE_IGES2M2", "COCE_IGES1M2", "COCE_IGES1H1", "COCE_IGES2H1", "COCE_IGES3H1",
      "COCE_IGES1M1", "COCE_IGES2M1", "COCE_IGES3M1", "COCE_IGES1M3"};
  return geometry;
}

RingStatus::RingStatus(std::vector<std::string> geometry)
    : deviceRingGeometry(std::move(geometry)) {}

// Each instance holds its own copy of the chosen list, as the constructor takes it by value.
std::shared_ptr<RingStatus> NewRingStatus(bool is5Car) {
  return std::make_shared<RingStatus>(is5Car ? RingGeometry5Car() : RingGeometryDefault());
}

std::string RingStatus::GetName() const { return "Ring Status"; }

support::Result<std::vector<logic_generic::TempDevice>> RingStatus::ExtractRequiredProperties(
    const device_status_store::DeviceStatusStore& deviceStatusStore) const {
  std::vector<logic_generic::TempDevice> result;
  result.reserve(deviceRingGeometry.size());
  const auto notAvailable = [] {
    return support::Error(
        "required property 'RingStatus' not available for all devices in the ring");
  };
  // The first switch without the property decides the outcome: the rest are not looked up.
  for (const std::string& name : deviceRingGeometry) {
    const support::Result<device_status_store::Device> device = deviceStatusStore.GetDevice(name);
    // An error, not a shorter list: findIndicesWithRing1 flags a list of another length as
    // invalid, which would turn a missing switch into an undetermined ring.
    if (!device.ok()) return notAvailable();
    const device_status_store::PropertyMap& properties = device.value().Properties;
    const auto it = properties.find(kInputProperty);
    if (it == properties.end()) return notAvailable();
    result.push_back(
        logic_generic::TempDevice{name, {{std::string(kInputProperty), it->second.Value}}});
  }
  return result;
}

// The mutex stays held during the recalculation. Both steps can run under it because they read
// only the geometry and take no lock themselves.
logic_generic::Calculation RingStatus::ExtractAndCalculate(
    const device_status_store::DeviceStatusStore& deviceStatusStore) const {
  support::MutexLock lock(mutex);
  // Starting as true for a cursor that does not follow this store forces a calculation even when
  // no ring switch is visited.
  bool inputsChanged = !deviceStatusStore.Follows(cursor);
  // This also gives the vector its size at the first call; the visitor below indexes into it
  // without a check.
  if (inputsChanged) inputs.assign(deviceRingGeometry.size(), std::nullopt);
  deviceStatusStore.VisitChangedDevices(
      cursor,
      [this](std::string_view name) {
        return findIndexForDevice(deviceRingGeometry, name) < deviceRingGeometry.size();
      },
      [&](const device_status_store::Device& device) REQUIRES(mutex) {
        // The index is in range because the filter lets only names of the geometry through.
        std::optional<std::string>& kept =
            inputs[findIndexForDevice(deviceRingGeometry, device.Name)];
        const auto it = device.Properties.find(kInputProperty);
        if (it == device.Properties.end()) {
          // Losing a value counts as a change, but a property that was already missing does not,
          // so the kept result stands.
          inputsChanged = inputsChanged || kept.has_value();
          kept.reset();
        } else if (!kept || *kept != it->second.Value) {
          // A switch visited for another reason, with "2" kept and "2" still reported, does not
          // get here and causes no recalculation.
          inputsChanged = true;
          kept = it->second.Value;
        }
      });
  // A ring device that changes after the visit has a revision past the cursor: the next call
  // looks at it again.
  if (inputsChanged)
    result = logic_generic::extractAndCalculateFromScratch(*this, deviceStatusStore);
  return result;
}

std::size_t findIndexForDevice(const std::vector<std::string>& geometry,
                               std::string_view deviceName) {
  return static_cast<std::size_t>(std::find(geometry.begin(), geometry.end(), deviceName) -
                                  geometry.begin());
}

RingPositions findIndicesWithRing1(const std::vector<std::string>& geometry,
                                   const std::vector<logic_generic::TempDevice>& ringDevices) {
  RingPositions ring;
  if (ringDevices.size() != geometry.size()) {
    ring.hasInvalidValue = true;
    return ring;
  }
  for (const auto& device : ringDevices) {
    // Each entry carries exactly one property; an entry without one counts as invalid.
    const std::string_view value =
        device.Properties.empty() ? std::string_view() : device.Properties.front().Value;
    // Only a switch reporting "1" has its name looked up; one reporting "2" adds no position,
    // whatever its name.
    if (value == "1") {
      const std::size_t index = findIndexForDevice(geometry, device.DeviceIdentification);
      // A name outside the geometry has no position: treat it as an invalid report.
      if (index == geometry.size()) {
        ring.hasInvalidValue = true;
        break;
      }
      ring.positions.push_back(index);
    } else if (value != "2") {
      ring.hasInvalidValue = true;
      break;
    }
  }
  // determineNewProperties recognises neighbours as p[0] and p[0] + 1, so reports at 5 and then 4
  // must become 4, 5.
  std::sort(ring.positions.begin(), ring.positions.end());
  return ring;
}

// In the 5-car ring of 15, positions {4, 5} give a ring open between "COCE_IGES1H2" and
// "COCE_IGES3M2", and {14} alone one open between "COCE_IGES3M3" and "COCE_IGES2M3". The pair {0,
// 14} is undetermined, since 14 is not 0 + 1, and so is an empty list.
RingProperties determineNewProperties(const std::vector<std::string>& geometry,
                                      const RingPositions& ring) {
  RingProperties undetermined{std::string(kRingUndetermined), "", ""};
  const std::vector<std::size_t>& p = ring.positions;
  const std::size_t n = geometry.size();
  // This comes first because positions may be incomplete after an invalid value, and because n - 1
  // would wrap around for an empty geometry.
  if (ring.hasInvalidValue || n == 0) return undetermined;
  if (p.size() == 1) {
    if (p[0] == 0) return {std::string(kRingClosed), "", ""};
    if (p[0] == 1) return {std::string(kRingOpen), geometry[0], geometry[1]};
    if (p[0] == n - 1) return {std::string(kRingOpen), geometry[n - 1], geometry[0]};
    return undetermined;
  }
  if (p.size() == 2 && p[1] == p[0] + 1) {
    return {std::string(kRingOpen), geometry[p[0]], geometry[p[1]]};
  }
  return undetermined;
}

support::Result<std::vector<logic_generic::TempDevice>> RingStatus::CalculateNewProperties(
    const std::vector<logic_generic::TempDevice>& requiredProperties) const {
  RingProperties properties = determineNewProperties(
      deviceRingGeometry, findIndicesWithRing1(deviceRingGeometry, requiredProperties));
  std::vector<logic_generic::TempDevice> result;
  // All three properties are part of each result, empty names included, so that a ring that has
  // closed again replaces the names of an earlier opening.
  result.push_back(logic_generic::TempDevice{
      std::string(kDevice),
      {{std::string(tavo_names::kRingStatusOutput), std::move(properties.ringStatus)},
       {std::string(tavo_names::kRingOpened1), std::move(properties.ringOpened1)},
       {std::string(tavo_names::kRingOpened2), std::move(properties.ringOpened2)}}});
  return result;
}

}  // namespace logic_tavo
