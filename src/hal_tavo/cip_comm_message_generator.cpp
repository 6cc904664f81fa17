#include "hal_tavo/cip_comm_message_generator.h"

#include <cstdint>
#include <utility>

#include "logging/logging.h"
#include "support/decimal.h"

namespace hal_tavo {

namespace {

constexpr std::array<std::string_view, 6> kExcludedPropertyPrefixes = {
    "PortDrops.",        "PortRxDrops.",          "PortTxDrops.",
    "PortCRCAlignment.", "CPUPercentAverage5Min", "RingStatus",
};

support::Result<support::TypedValue> parseBool(std::string_view value) {
  if (value == "1" || value == "t" || value == "T" || value == "TRUE" || value == "true" ||
      value == "True") {
    return {true, support::Error()};
  }
  if (value == "0" || value == "f" || value == "F" || value == "FALSE" || value == "false" ||
      value == "False") {
    return {false, support::Error()};
  }
  return {false, support::Error::Format("parsing \"{}\": invalid syntax", value)};
}

}  // namespace

const std::array<std::string_view, 6>& getExcludedPropertyPrefixes() {
  return kExcludedPropertyPrefixes;
}

bool isExcludedFromSending(std::string_view propertyName) {
  for (std::string_view prefix : kExcludedPropertyPrefixes) {
    if (propertyName.starts_with(prefix)) return true;
  }
  return false;
}

support::Result<support::TypedValue> castValue(std::string_view dataType, std::string_view value) {
  if (dataType == "bool1") return parseBool(value);
  if (dataType == "unsigned8") {
    auto [number, err] = support::ParseInt64(value);
    if (err) return {int64_t{0}, err};
    if (number > 255) number = 255;
    // The field is unsigned: a negative value is sent as 0 rather than as a number the
    // receiving side cannot represent.
    if (number < 0) number = 0;
    return {number, support::Error()};
  }
  if (dataType == "char8*8" || dataType == "char8*7") {
    return {std::string(value), support::Error()};
  }
  return {false, support::Error("unsupported data type")};
}

CipCommMessageGenerator::CipCommMessageGenerator(TcmsCipZumiMap tcmsCipZumiMap)
    : tcmsCipZumiMap_(std::move(tcmsCipZumiMap)) {}

std::shared_ptr<CipCommMessageGenerator> NewCipCommMessageGenerator(TcmsCipZumiMap map) {
  return std::make_shared<CipCommMessageGenerator>(std::move(map));
}

hal_generic::PropertyTranslation CipCommMessageGenerator::TranslateProperty(
    std::string_view deviceName, std::string_view propertyName) const {
  if (isExcludedFromSending(propertyName)) return {};
  const auto device = tcmsCipZumiMap_.Devices.find(deviceName);
  if (device != tcmsCipZumiMap_.Devices.end()) {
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
  hal_generic::TranslatedProperties translated;
  const bool debug = logging::Enabled(logging::Level::Debug);
  for (const auto& [deviceName, device] : store.ListAllProperties()) {
    for (const auto& [propertyName, property] : device.Properties) {
      const auto translation = TranslateProperty(deviceName, propertyName);
      if (translation.Err) {
        logging::WithError(translation.Err)
            .Error("could not get tcms data for property {}", propertyName);
        continue;
      }
      if (translation.AssemblyField.empty()) {
        logging::Debug("property {} is excluded from sending", propertyName);
        continue;
      }
      auto [value, castErr] = castValue(translation.DataType, property.Value);
      if (castErr) {
        logging::WithError(castErr).Error("could not cast value for property {}", propertyName);
        continue;
      }
      if (debug) {
        logging::Debug("Assembly field {} with value {} will be sent", translation.AssemblyField,
                       support::TypedValueText(value));
      }
      translated.insert_or_assign(translation.AssemblyField, std::move(value));
    }
  }
  return {std::move(translated), support::Error()};
}

support::Result<std::optional<hal_generic::Message>> CipCommMessageGenerator::GenerateMessage(
    hal_generic::TranslatedProperties translated) const {
  if (translated.empty()) {
    logging::Warn("No properties found, not generating message");
    return {std::nullopt, support::Error()};
  }
  return {std::move(translated), support::Error()};
}

}  // namespace hal_tavo
