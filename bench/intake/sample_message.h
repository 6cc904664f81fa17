/*
 * Builds JSON request bodies as plain text for the intake benchmarks and load tests. The output
 * depends only on the number of switches, so runs can be compared byte for byte. Nothing is
 * escaped, so names and values put in here must not contain quotes or backslashes.
 */
#pragma once
// A realistic device-status message: 24 ring switches with 9 properties each (about 30 KB).
#include <fmt/format.h>

#include <string>

namespace intake_bench {

// A count of 0 gives a valid message with an empty Device array.
inline std::string SampleMessage(int switches = 24) {
  static const char* kProperties[][2] = {
      {"RingStatus", "RingClosed"},
      {"RingPort1LinkStatus", "up"},
      {"RingPort2LinkStatus", "up"},
      {"Port1DroppedPackets", "1043"},
      {"Port2DroppedPackets", "87"},
      {"Port1CRCAlignmentErrors", "0"},
      {"Port2CRCAlignmentErrors", "12"},
      {"CPUPercentAverage5Min", "37"},
      {"FirmwareVersion", "4.3.2-build.1187"},
  };
  std::string body =
      R"({"VRK-Header":{"rollingStockNumber":"3012","timeOfGeneration":"2024-03-18T09:41:27.483+01:00"},"Device":[)";
  for (int s = 0; s < switches; ++s) {
    if (s) body += ',';
    // Doubled braces are fmt's escape for a single one; the pieces appended without fmt use single
    // braces.
    body += fmt::format(
        R"({{"deviceIdentification":"COCE_IGES_{:02}","deviceIsAvailable":true,"DeviceProperty":[)",
        s + 1);
    for (std::size_t p = 0; p < std::size(kProperties); ++p) {
      if (p) body += ',';
      // The remainders keep seconds and milliseconds in range and at fixed width. The last
      // property of the 24th switch (s = 23, p = 8) gets 09:41:31.769.
      body +=
          fmt::format(R"({{"propertyName":"{}","propertyValue":"{}","propertyIsAvailable":true,)"
                      R"("timeOfMeasurement":"2024-03-18T09:41:{:02}.{:03}+01:00"}})",
                      kProperties[p][0], kProperties[p][1], (s + p) % 60, (s * 31 + p * 7) % 1000);
    }
    body += "]}";
  }
  // Closes the Device array and the outer object opened before the loop.
  body += "]}";
  return body;
}

// A small message: one device with three properties.
inline std::string SmallMessage() {
  return R"({"Device":[{"deviceIdentification":"COCE_IVG","deviceIsAvailable":true,"DeviceProperty":[{"propertyName":"CPUPercentAverage5Min","propertyValue":"37","propertyIsAvailable":true,"timeOfMeasurement":"2024-03-18T09:41:27Z"},{"propertyName":"MemoryUsage","propertyValue":"61","propertyIsAvailable":true,"timeOfMeasurement":"2024-03-18T09:41:27Z"},{"propertyName":"Uptime","propertyValue":"86400","propertyIsAvailable":true,"timeOfMeasurement":"2024-03-18T09:41:27Z"}]}]})";
}

}  // namespace intake_bench
