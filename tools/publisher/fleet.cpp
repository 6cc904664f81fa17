/*
 * Builds the JSON text of one numbered device-status message. FleetMessage derives its counters,
 * CPU figure and ring state from the sequence number by modulo arithmetic, so a repeated sequence
 * and time give the same text as long as the ring names stay the same. It collects name and value
 * pairs per device in one reused vector, and AppendDevice and AppendProperty write them onto a
 * single growing string. No mutable state is kept between calls here.
 */
#include "fleet.h"

#include <fmt/format.h>

#include <ctime>

#include "logic_tavo/ring_status.h"
#include "support/json_writer.h"

namespace publisher {
namespace {

constexpr int kPortsPerSwitch = 8;
// The names the bundled example configuration maps.
const std::vector<std::string> kEdgeSwitches = {"COCE_ICES1", "COCE_ICES2", "COCE_ICES3",
                                                "COCE_ICES4"};

// Values go out as JSON strings, numbers included. The literals around them hold no quotes for
// name, value or time, so AppendJsonString has to supply these.
void AppendProperty(std::string& out, std::string_view name, std::string_view value,
                    const std::string& time) {
  out += "{\"propertyName\":";
  support::AppendJsonString(out, name);
  out += ",\"propertyValue\":";
  support::AppendJsonString(out, value);
  out += ",\"propertyIsAvailable\":true,\"timeOfMeasurement\":";
  support::AppendJsonString(out, time);
  out += '}';
}

void AppendDevice(std::string& out, std::string_view name,
                  const std::vector<std::pair<std::string, std::string>>& properties,
                  const std::string& time) {
  out += "{\"deviceIdentification\":";
  support::AppendJsonString(out, name);
  out += ",\"deviceIsAvailable\":true,\"DeviceProperty\":[";
  // The comma goes before every element but the first, so an empty list still gives a valid "[]".
  for (size_t i = 0; i < properties.size(); ++i) {
    if (i > 0) out += ',';
    AppendProperty(out, properties[i].first, properties[i].second, time);
  }
  out += "]}";
}

}  // namespace

const std::vector<std::string>& RingGeometry() {
  // The service's own 24-switch ring, so generated messages always match what it expects.
  return logic_tavo::RingGeometryDefault();
}

std::string Rfc3339Utc(std::chrono::system_clock::time_point time) {
  const auto millis =
      std::chrono::floor<std::chrono::milliseconds>(time.time_since_epoch()).count();
  // Plain division rounds toward zero, so times before 1970 are shifted down first. For millis =
  // -1 this gives second -1, and the fraction below becomes 999, that is 23:59:59.999 on the last
  // day of 1969.
  const std::time_t seconds =
      static_cast<std::time_t>(millis >= 0 ? millis / 1000 : (millis - 999) / 1000);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &utc);
  return fmt::format("{}.{:03}Z", buffer, ((millis % 1000) + 1000) % 1000);
}

std::string FleetMessage(uint64_t sequence, std::chrono::system_clock::time_point now) {
  const std::string time = Rfc3339Utc(now);
  const auto& ring = RingGeometry();
  // Every fifth message opens the ring between two neighbours (positions k and k+1 report 1).
  const bool open = sequence % 5 == 4;
  // Needs at least two ring names, or the modulo divides by zero. Sequence 4 opens at positions 0
  // and 1, sequence 9 at 1 and 2; with 24 names the position wraps to 0 at sequence 119. Position
  // openAt + 1 always stays inside the ring.
  const size_t openAt = static_cast<size_t>(sequence / 5) % (ring.size() - 1);

  std::string out;
  out.reserve(64 * 1024);
  out += "{\"VRK-Header\":{\"rollingStockNumber\":\"0001\",\"timeOfGeneration\":";
  support::AppendJsonString(out, time);
  out += "},\"Device\":[";

  std::vector<std::pair<std::string, std::string>> properties;
  for (size_t i = 0; i < ring.size(); ++i) {
    properties.clear();
    // In a closed ring only position 0 reports 1; all the others report 2.
    const bool reportsOne = open ? (i == openAt || i == openAt + 1) : i == 0;
    properties.emplace_back("RingStatus", reportsOne ? "1" : "2");
    for (int port = 1; port <= kPortsPerSwitch; ++port) {
      // Neighbouring ports, switches and messages differ by one here. Sequence 0, switch 0, port 3
      // gives base 3, hence 3, 0 and 1 for the three counters.
      const uint64_t base = sequence + i + static_cast<uint64_t>(port);
      properties.emplace_back(fmt::format("PortRxDrops.{}", port), std::to_string(base % 7));
      properties.emplace_back(fmt::format("PortDrops.{}", port), std::to_string(base % 3));
      properties.emplace_back(fmt::format("PortCRCAlignment.{}", port), std::to_string(base % 2));
    }
    if (i > 0) out += ',';
    AppendDevice(out, ring[i], properties, time);
  }
  for (size_t i = 0; i < kEdgeSwitches.size(); ++i) {
    properties.clear();
    for (int port = 1; port <= kPortsPerSwitch; ++port) {
      const uint64_t base = sequence + i + static_cast<uint64_t>(port);
      properties.emplace_back(fmt::format("PortRxDrops.{}", port), std::to_string(base % 5));
      properties.emplace_back(fmt::format("PortTxDrops.{}", port), std::to_string(base % 4));
      properties.emplace_back(fmt::format("PortCRCAlignment.{}", port), std::to_string(base % 2));
    }
    // The comma is unconditional because ring devices already precede this one.
    out += ',';
    AppendDevice(out, kEdgeSwitches[i], properties, time);
  }
  properties.clear();
  // The modulo applies before the addition, so the result stays within 10 to 99: sequence 12 gives
  // 84 + 10 = 94, sequence 13 gives 1 + 10 = 11.
  properties.emplace_back("CPUPercentAverage5Min", std::to_string(10 + sequence * 7 % 90));
  out += ',';
  AppendDevice(out, "COCE_IVG", properties, time);
  out += "]}";
  return out;
}

}  // namespace publisher
