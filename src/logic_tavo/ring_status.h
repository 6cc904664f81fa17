#pragma once
// Ring status: the state of the ring formed by the unit's "COCE_IGES" switches, from the
// "RingStatus" each of them reports, written as "Ringstatus", "RingOpened.1" and "RingOpened.2"
// of "COCE_IVG".
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logic_generic/logic_instance.h"
#include "support/mutex.h"

namespace logic_tavo {

// The values of the computer's "Ringstatus".
inline constexpr std::string_view kRingUndetermined = "0";
inline constexpr std::string_view kRingClosed = "1";
inline constexpr std::string_view kRingOpen = "2";

class RingStatus : public logic_generic::LogicInstance {
 public:
  // deviceRingGeometry: the ring devices in ring order (the last is the neighbour of the first).
  explicit RingStatus(std::vector<std::string> deviceRingGeometry);

  // Never fails.
  support::Result<std::vector<logic_generic::TempDevice>> CalculateNewProperties(
      const std::vector<logic_generic::TempDevice>& requiredProperties) const override;
  // One entry per geometry device, in geometry order; "required property 'RingStatus' not
  // available for all devices in the ring" when a device or its "RingStatus" is missing.
  support::Result<std::vector<logic_generic::TempDevice>> ExtractRequiredProperties(
      const device_status_store::DeviceStatusStore& deviceStatusStore) const override;
  std::string GetName() const override;
  // Keeps its result, and works it out again only when the "RingStatus" of a ring device
  // changed (or was lost) since the last call.
  logic_generic::Calculation ExtractAndCalculate(
      const device_status_store::DeviceStatusStore& deviceStatusStore) const override;

  const std::vector<std::string>& Geometry() const { return deviceRingGeometry; }

 private:
  std::vector<std::string> deviceRingGeometry;
  mutable support::Mutex mutex;
  // Where the kept result stands in the store's changes, the "RingStatus" of each ring device it
  // was worked out from (in geometry order; none while the device or the property is missing),
  // and the result (worked out at the first call: a new cursor follows no store).
  mutable device_status_store::ChangeCursor cursor GUARDED_BY(mutex);
  mutable std::vector<std::optional<std::string>> inputs GUARDED_BY(mutex);
  mutable logic_generic::Calculation result GUARDED_BY(mutex) = {
      std::vector<logic_generic::TempDevice>()};
};

// The ring geometries: 15 devices on a 5-car unit, 24 on any other.
const std::vector<std::string>& RingGeometry5Car();
const std::vector<std::string>& RingGeometryDefault();

std::shared_ptr<RingStatus> NewRingStatus(bool is5Car);

struct RingPositions {
  std::vector<std::size_t> positions;  // ascending positions reporting "1"
  bool hasInvalidValue = false;
};

// The positions reporting "1". The flag is set when the list does not cover the geometry or a
// value is neither "1" nor "2" (the examination stops there).
RingPositions findIndicesWithRing1(const std::vector<std::string>& geometry,
                                   const std::vector<logic_generic::TempDevice>& ringDevices);

// The first geometry position holding the name; geometry.size() when there is none.
std::size_t findIndexForDevice(const std::vector<std::string>& geometry,
                               std::string_view deviceName);

struct RingProperties {
  std::string ringStatus;  // kRingUndetermined, kRingClosed or kRingOpen
  std::string ringOpened1;
  std::string ringOpened2;
  friend bool operator==(const RingProperties&, const RingProperties&) = default;
};

// The case table: closed when only position 0 reports "1"; open between g[0] and g[1] when only
// position 1 does, between g[N-1] and g[0] when only the last does, between two neighbours k and
// k+1 when exactly they do; undetermined ("0", empty names) otherwise and on invalid values.
RingProperties determineNewProperties(const std::vector<std::string>& geometry,
                                      const RingPositions& ring);

}  // namespace logic_tavo
