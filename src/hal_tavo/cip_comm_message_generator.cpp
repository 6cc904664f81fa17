#include "hal_tavo/cip_comm_message_generator.h"

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "logging/logging.h"
#include "support/bytes.h"
#include "support/decimal.h"
#include "tavo_names/tavo_names.h"

namespace hal_tavo {

namespace {

// The calculations' inputs: stored, read by the calculations, never sent.
constexpr const std::array<std::string_view, 6>& kExcludedPropertyPrefixes =
    tavo_names::kCalculationInputs;

// For each excluded prefix, the first name in byte-wise order after all names that begin with it:
// the prefix with its last byte raised by one (no prefix ends in 0xff).
const std::array<std::string, 6> kExcludedRangeEnds = [] {
  std::array<std::string, 6> ends;
  for (std::size_t i = 0; i < ends.size(); ++i) {
    ends[i] = std::string(kExcludedPropertyPrefixes[i]);
    ends[i].back() = static_cast<char>(ends[i].back() + 1);
  }
  return ends;
}();

// Index of the excluded prefix the name begins with, or -1. Runs for every stored property on
// every cycle: the first byte rules out most prefixes before the rest is compared.
int excludedPrefixIndex(std::string_view propertyName) {
  for (std::size_t i = 0; i < kExcludedPropertyPrefixes.size(); ++i) {
    const std::string_view prefix = kExcludedPropertyPrefixes[i];
    if (propertyName.size() >= prefix.size() && propertyName[0] == prefix[0] &&
        support::StartsWith(propertyName, prefix)) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

support::Result<support::TypedValue> parseBool(std::string_view value) {
  if (value == "1" || value == "t" || value == "T" || value == "TRUE" || value == "true" ||
      value == "True") {
    return true;
  }
  if (value == "0" || value == "f" || value == "F" || value == "FALSE" || value == "false" ||
      value == "False") {
    return false;
  }
  return support::Error::Format("parsing \"{}\": invalid syntax", value);
}

}  // namespace

bool isExcludedFromSending(std::string_view propertyName) {
  return excludedPrefixIndex(propertyName) >= 0;
}

support::Result<support::TypedValue> castValue(std::string_view dataType, std::string_view value) {
  if (dataType == "bool1") return parseBool(value);
  if (dataType == "unsigned8") {
    const support::Result<int64_t> parsed = support::ParseInt64(value);
    if (!parsed.ok()) return parsed.error();
    int64_t number = parsed.value();
    if (number > 255) number = 255;
    // The field is unsigned: a negative value is sent as 0 rather than as a number the
    // receiving side cannot represent.
    if (number < 0) number = 0;
    return number;
  }
  if (dataType == "char8*8" || dataType == "char8*7") {
    return std::string(value);
  }
  return support::Error("unsupported data type");
}

CipCommMessageGenerator::CipCommMessageGenerator(TcmsCipZumiMap tcmsCipZumiMap)
    : tcmsCipZumiMap(std::move(tcmsCipZumiMap)) {}

std::shared_ptr<CipCommMessageGenerator> NewCipCommMessageGenerator(TcmsCipZumiMap map) {
  return std::make_shared<CipCommMessageGenerator>(std::move(map));
}

hal_generic::PropertyTranslation CipCommMessageGenerator::TranslateProperty(
    std::string_view deviceName, std::string_view propertyName) const {
  if (isExcludedFromSending(propertyName)) return {};
  const auto device = tcmsCipZumiMap.Devices.find(deviceName);
  if (device != tcmsCipZumiMap.Devices.end()) {
    const auto property = device->second.find(propertyName);
    if (property != device->second.end()) {
      return {property->second.AssemblyField, property->second.DataType, support::Error()};
    }
  }
  return {{},
          {},
          support::Error::Format("no TCMS data found for property {} of device {}", propertyName,
                                 deviceName)};
}

support::Result<hal_generic::TranslatedProperties> CipCommMessageGenerator::TranslateProperties(
    const device_status_store::DeviceStatusStore& store) const {
  // The store is read in place, under its read lock: no copy is kept that the next message's
  // writes would have to clone. The log lines are written once the read is over, in the order
  // in which they arose, so that no writer of the store waits for the log outputs.
  struct LogLine {
    logging::Level level;
    std::string message;
    support::Error error;
  };
  std::vector<LogLine> lines;
  hal_generic::TranslatedProperties translated;
  const bool debug = logging::Enabled(logging::Level::Debug);
  store.VisitAllDevices([&](const device_status_store::Device& device) {
    const std::string& deviceName = device.Name;
    const auto& properties = device.Properties.map();
    for (auto it = properties.begin(); it != properties.end();) {
      if (!debug) {
        // An excluded name yields nothing but a debug line. With debug logging off, the whole run
        // of names that share its prefix (adjacent in the sorted map) is passed in one step.
        if (const int prefix = excludedPrefixIndex(it->first); prefix >= 0) {
          it = properties.lower_bound(std::string_view(kExcludedRangeEnds[prefix]));
          continue;
        }
      }
      const auto& [propertyName, property] = *it++;
      const auto translation = TranslateProperty(deviceName, propertyName);
      if (!translation.Err.ok()) {
        lines.push_back({logging::Level::Error,
                         fmt::format("could not get tcms data for property {}", propertyName),
                         translation.Err});
        continue;
      }
      if (translation.AssemblyField.empty()) {
        if (debug) {
          lines.push_back({logging::Level::Debug,
                           fmt::format("property {} is excluded from sending", propertyName),
                           support::Error()});
        }
        continue;
      }
      support::Result<support::TypedValue> value = castValue(translation.DataType, property.Value);
      if (!value.ok()) {
        lines.push_back({logging::Level::Error,
                         fmt::format("could not cast value for property {}", propertyName),
                         value.error()});
        continue;
      }
      if (debug) {
        lines.push_back(
            {logging::Level::Debug,
             fmt::format("Assembly field {} with value {} will be sent", translation.AssemblyField,
                         support::TypedValueText(value.value())),
             support::Error()});
      }
      translated.insert_or_assign(std::string(translation.AssemblyField), std::move(value).value());
    }
  });
  for (const LogLine& line : lines) {
    if (logging::Enabled(line.level)) logging::Log(line.level, line.message, line.error);
  }
  return translated;
}

support::Result<std::optional<hal_generic::Message>> CipCommMessageGenerator::GenerateMessage(
    hal_generic::TranslatedProperties translated) const {
  if (translated.empty()) {
    logging::Warn("No properties found, not generating message");
    return std::nullopt;
  }
  return translated;
}

}  // namespace hal_tavo
