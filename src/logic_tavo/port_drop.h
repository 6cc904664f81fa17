#pragma once
// Port drops: per "COCE_IGES" / "COCE_ICES" device the sum of its port drop counters, written
// back as "PortDrops" (COCE_IGES) or "PortRxTxDrops" (COCE_ICES).
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "device_status_store/store.h"
#include "logic_generic/logic_instance.h"
#include "logic_tavo/switch_counters.h"
#include "support/bytes.h"

namespace logic_tavo {

class PortDrop : public logic_generic::LogicInstance {
 public:
  using PropertyBases = std::map<std::string, std::vector<std::string>, support::ByteLess>;
  using NewPropertyNames = std::map<std::string, std::string, support::ByteLess>;

  // Builds the fixed tables of both families (see NewPortDrop).
  PortDrop();

  support::Result<std::vector<logic_generic::TempDevice>> CalculateNewProperties(
      const std::vector<logic_generic::TempDevice>& requiredProperties) const override;
  // Never fails.
  support::Result<std::vector<logic_generic::TempDevice>> ExtractRequiredProperties(
      const device_status_store::DeviceStatusStore& deviceStatusStore) const override;
  std::string GetName() const override;
  // Sums again only the switches that changed since the last call.
  logic_generic::Calculation ExtractAndCalculate(
      const device_status_store::DeviceStatusStore& deviceStatusStore) const override;

  // The family of a device name: "COCE_IGES" when the name contains it, otherwise "COCE_ICES".
  static std::string_view deviceFamily(std::string_view deviceName);
  // The bases whose properties are summed for this device.
  const std::vector<std::string>& gatherPropertyBasesToExtract(std::string_view deviceName) const;
  // The name of the property that receives the device's total.
  const std::string& getPortDropsPropertyNameFromDevice(std::string_view deviceName) const;
  // The device's properties whose names contain one of its family's bases, with its name.
  logic_generic::TempDevice extractPropertiesForDevice(
      const device_status_store::Device& device) const;

 private:
  PropertyBases requiredPropertyBases;
  NewPropertyNames newPropertyByDeviceType;
  SwitchTotals totals;
};

// Whether the property name contains at least one of the bases (case-sensitive substring test).
bool propertyHasCorrectBase(std::string_view propertyName, const std::vector<std::string>& bases);

// The instance with the tables of both families:
//   COCE_IGES: "PortRxDrops.", "PortDrops."   -> "PortDrops"
//   COCE_ICES: "PortRxDrops.", "PortTxDrops." -> "PortRxTxDrops"
std::shared_ptr<PortDrop> NewPortDrop();

}  // namespace logic_tavo
