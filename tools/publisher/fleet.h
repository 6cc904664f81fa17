#pragma once
// Generated device-status messages of one 24-switch train unit.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace publisher {

// The ring switches in ring order.
const std::vector<std::string>& RingGeometry();

// Message number `sequence` of the fleet stream: every ring switch with "RingStatus" and
// per-port "PortRxDrops.N", "PortDrops.N" and "PortCRCAlignment.N"; the COCE_ICES switches
// with "PortRxDrops.N", "PortTxDrops.N" and "PortCRCAlignment.N"; "COCE_IVG" with
// "CPUPercentAverage5Min"; and a "VRK-Header". The ring is closed in most messages and open
// between two neighbours in every fifth; counters grow with the sequence number.
std::string FleetMessage(uint64_t sequence, std::chrono::system_clock::time_point now);

// RFC 3339 in UTC with milliseconds, e.g. "2024-05-01T12:00:00.123Z".
std::string Rfc3339Utc(std::chrono::system_clock::time_point time);

}  // namespace publisher
