#pragma once
// The names of the train type that the calculations (logic_tavo) and the translation (hal_tavo)
// both depend on. The calculations read the inputs below; the translation never sends a
// property whose name begins with one of them, so the raw counters stay on board while the
// calculations still find them in the store. Both take the names from here, so that they cannot
// drift apart.
#include <array>
#include <string_view>

namespace tavo_names {

// ---- device families -------------------------------------------------------------------------

// The unit's computer: its CPU load is read, and the CPU load and ring results are written to it.
inline constexpr std::string_view kComputer = "COCE_IVG";
// The two families of ring switches; a device belongs to one when its name contains the family.
inline constexpr std::string_view kIgesFamily = "COCE_IGES";
inline constexpr std::string_view kIcesFamily = "COCE_ICES";
// Whether the device is a switch of either family.
constexpr bool IsSwitch(std::string_view deviceName) {
  return deviceName.find(kIgesFamily) != std::string_view::npos ||
         deviceName.find(kIcesFamily) != std::string_view::npos;
}

// ---- calculation inputs ----------------------------------------------------------------------

// Counter bases: a switch's counters are named <base><port>, e.g. "PortRxDrops.3".
inline constexpr std::string_view kPortDropsBase = "PortDrops.";
inline constexpr std::string_view kPortRxDropsBase = "PortRxDrops.";
inline constexpr std::string_view kPortTxDropsBase = "PortTxDrops.";
inline constexpr std::string_view kPortCrcAlignmentBase = "PortCRCAlignment.";
// The computer's five-minute CPU load average.
inline constexpr std::string_view kCpuLoadInput = "CPUPercentAverage5Min";
// Each ring switch's view of the ring.
inline constexpr std::string_view kRingStatusInput = "RingStatus";

// Every input above: the prefixes of the names the translation keeps back.
inline constexpr std::array<std::string_view, 6> kCalculationInputs = {
    kPortDropsBase,        kPortRxDropsBase, kPortTxDropsBase,
    kPortCrcAlignmentBase, kCpuLoadInput,    kRingStatusInput,
};

// ---- calculation outputs ---------------------------------------------------------------------

inline constexpr std::string_view kPortDropsTotal = "PortDrops";          // of a COCE_IGES switch
inline constexpr std::string_view kPortRxTxDropsTotal = "PortRxTxDrops";  // of a COCE_ICES switch
inline constexpr std::string_view kPortCrcAlignmentTotal = "PortCRCAlignment";
inline constexpr std::string_view kCpuLoadFault = "CPULoadFault";
inline constexpr std::string_view kCpuLoadAlarm = "CPULoadAlarm";
inline constexpr std::string_view kRingStatusOutput = "Ringstatus";
inline constexpr std::string_view kRingOpened1 = "RingOpened.1";
inline constexpr std::string_view kRingOpened2 = "RingOpened.2";

}  // namespace tavo_names
