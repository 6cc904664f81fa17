/*
 * Fills a store and a translation map with repeatable values computed from loop counters, so that
 * each run of a benchmark works on the same data. MakeFleet hands the switches of each copy of the
 * unit to AddSwitch and writes the remaining devices itself. Both go through Set and Map, which
 * write one item and raise the matching counter in the Fleet. The map uses the same device and
 * property names as the store, so a name changed in a Set call must change in its Map call too.
 */
#include "fleet.h"

#include <chrono>
#include <string>

namespace hal_bench {

namespace {

void Set(Fleet& fleet, const std::string& device, const std::string& property,
         const std::string& value) {
  fleet.store->SetDeviceProperty(device, property, value, true);
  // Counts calls, not distinct keys: the total equals the stored properties only while no device
  // and property pair is set twice.
  ++fleet.properties;
}

void Map(Fleet& fleet, const std::string& device, const std::string& property,
         const std::string& field, const std::string& dataType) {
  fleet.map.Devices[device][property] = hal_tavo::DeviceProperties{field, dataType};
  ++fleet.mapEntries;
}

// Per switch: the calculated totals and a few mapped status properties (6 map entries).
void AddSwitch(Fleet& fleet, const std::string& name, int ports, bool ring, int index) {
  for (int port = 1; port <= ports; ++port) {
    const std::string p = std::to_string(port);
    Set(fleet, name, "PortRxDrops." + p, std::to_string(port * 3 + index));
    // Ring switches carry PortDrops.N where the others carry PortTxDrops.N, so both kinds end up
    // with three counters per port.
    Set(fleet, name, ring ? "PortDrops." + p : "PortTxDrops." + p, std::to_string(port));
    Set(fleet, name, "PortCRCAlignment." + p, std::to_string(index % 7));
  }
  if (ring) Set(fleet, name, "RingStatus", index % 5 == 0 ? "1" : "0");

  // The totals come from formulas, not from adding up the ports. For index 10 and 52 ports
  // PortDrops is 2090, while PortCRCAlignment is 3 * 52 = 156, which does match the 3 stored for
  // each port.
  Set(fleet, name, "PortDrops", std::to_string(ports * 40 + index));
  Set(fleet, name, "PortCRCAlignment", std::to_string(index % 7 * ports));
  Set(fleet, name, "SwitchName", name);
  Set(fleet, name, "Temperature", std::to_string(40 + index % 20));
  Set(fleet, name, "PowerSupplyOk", index % 9 == 0 ? "false" : "true");
  Set(fleet, name, "FirmwareVersion", "7.4.1-r" + std::to_string(index));
  Map(fleet, name, "PortDrops", name + "_PortDrops", "unsigned8");
  Map(fleet, name, "PortCRCAlignment", name + "_CRC", "unsigned8");
  Map(fleet, name, "SwitchName", name + "_Name", "char8*8");
  Map(fleet, name, "Temperature", name + "_Temp", "unsigned8");
  Map(fleet, name, "PowerSupplyOk", name + "_PSU", "bool1");
  Map(fleet, name, "FirmwareVersion", name + "_FW", "char8*7");
}

}  // namespace

Fleet MakeFleet(int scale) {
  Fleet fleet;
  fleet.store = device_status_store::NewDeviceStatusStore(std::chrono::seconds(30));
  int index = 0;
  for (int s = 0; s < scale; ++s) {
    // The first copy keeps the plain names, which the translation benchmarks write to. The letter
    // keeps later copies apart: with a bare number, COCE_ICES1 of copy 1 would become COCE_ICES11,
    // a name copy 0 already uses.
    const std::string suffix = s == 0 ? "" : "S" + std::to_string(s);
    for (int i = 1; i <= 24; ++i) {
      // The index starts at 1 and runs on through both kinds of switch and all copies, so copy 1
      // begins at 45.
      AddSwitch(fleet, "COCE_IGES" + std::to_string(i) + "M3" + suffix, 52, true, ++index);
    }
    for (int i = 1; i <= 20; ++i) {
      AddSwitch(fleet, "COCE_ICES" + std::to_string(i) + suffix, 24, false, ++index);
    }
    const std::string ivg = "COCE_IVG" + suffix;
    Set(fleet, ivg, "CPUPercentAverage5Min", "37");
    Set(fleet, ivg, "CPULoadAlarm", "false");
    Set(fleet, ivg, "CPULoadFault", "false");
    Set(fleet, ivg, "Ringstatus", "closed");
    Set(fleet, ivg, "RingOpenBetween1", "");
    Set(fleet, ivg, "RingOpenBetween2", "");
    Map(fleet, ivg, "CPULoadAlarm", "IVG_CPU_Alarm" + suffix, "bool1");
    Map(fleet, ivg, "CPULoadFault", "IVG_CPU_Fault" + suffix, "bool1");
    Map(fleet, ivg, "Ringstatus", "Ring_Status" + suffix, "char8*7");
    Map(fleet, ivg, "RingOpenBetween1", "Ring_Open_1" + suffix, "char8*8");
    Map(fleet, ivg, "RingOpenBetween2", "Ring_Open_2" + suffix, "char8*8");
    Map(fleet, ivg, "CPUPercentAverage5Min", "IVG_CPU_Load" + suffix, "unsigned8");
    // Entries for devices of other unit variants, never present in this store: 300 in all.
    for (int i = 1; i <= 30; ++i) {
      // With 44 switches at 6 entries and 6 for COCE_IVG, these 30 bring one copy to 300.
      Map(fleet, "COCE_SPARE" + std::to_string(i) + suffix, "State",
          "Spare" + suffix + "_" + std::to_string(i), "bool1");
    }
  }
  return fleet;
}

}  // namespace hal_bench
