#include "hal_tavo/cip_comm_message_generator.h"

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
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

// Each excluded prefix is at least eight bytes long, and no two begin with the same eight.
constexpr bool kPrefixesDifferInFirstWord = [] {
  for (std::size_t i = 0; i < kExcludedPropertyPrefixes.size(); ++i) {
    if (kExcludedPropertyPrefixes[i].size() < 8) return false;
    for (std::size_t j = 0; j < i; ++j) {
      if (kExcludedPropertyPrefixes[i].substr(0, 8) == kExcludedPropertyPrefixes[j].substr(0, 8)) {
        return false;
      }
    }
  }
  return true;
}();
static_assert(kPrefixesDifferInFirstWord);

// The first eight bytes of each excluded prefix, as one number.
const std::array<uint64_t, 6> kExcludedFirstWords = [] {
  std::array<uint64_t, 6> words{};
  for (std::size_t i = 0; i < words.size(); ++i) {
    words[i] = support::bytes_detail::Word(kExcludedPropertyPrefixes[i].data());
  }
  return words;
}();

// Index of the excluded prefix the name begins with, or -1. Runs for every received property and
// for every stored property on every cycle: the name's first eight bytes, read once, can match
// one prefix at most, and only that prefix's rest is compared.
int excludedPrefixIndex(std::string_view propertyName) {
  if (propertyName.size() < 8) return -1;
  const uint64_t first = support::bytes_detail::Word(propertyName.data());
  for (std::size_t i = 0; i < kExcludedFirstWords.size(); ++i) {
    if (first != kExcludedFirstWords[i]) continue;
    return support::StartsWith(propertyName, kExcludedPropertyPrefixes[i]) ? static_cast<int>(i)
                                                                           : -1;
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

const CipCommMessageGenerator::DeviceTable* CipCommMessageGenerator::TableOf(
    std::string_view deviceName) const {
  const auto device = tcmsCipZumiMap.Devices.find(deviceName);
  return device == tcmsCipZumiMap.Devices.end() ? nullptr : &device->second;
}

hal_generic::PropertyTranslation CipCommMessageGenerator::Lookup(const DeviceTable* table,
                                                                 std::string_view deviceName,
                                                                 std::string_view propertyName) {
  if (table != nullptr) {
    const auto property = table->find(propertyName);
    if (property != table->end()) {
      return {property->second.AssemblyField, property->second.DataType, support::Error()};
    }
  }
  return {{},
          {},
          support::Error::Format("no TCMS data found for property {} of device {}", propertyName,
                                 deviceName)};
}

hal_generic::PropertyTranslation CipCommMessageGenerator::TranslateProperty(
    std::string_view deviceName, std::string_view propertyName) const {
  if (isExcludedFromSending(propertyName)) return {};
  return Lookup(TableOf(deviceName), deviceName, propertyName);
}

CipCommMessageGenerator::DeviceRun CipCommMessageGenerator::TranslateDevice(
    const device_status_store::Device& device, bool debug) const {
  DeviceRun run;
  const std::string& deviceName = device.Name;
  const DeviceTable* table = TableOf(deviceName);  // once per device, not per property
  const auto& properties = device.Properties.map();
  for (auto it = properties.begin(); it != properties.end();) {
    // An excluded name yields nothing but a debug line. With debug logging off, the whole run
    // of names that share its prefix (adjacent in the sorted map) is passed in one step.
    const int prefix = excludedPrefixIndex(it->first);
    if (prefix >= 0 && !debug) {
      it = properties.lower_bound(std::string_view(kExcludedRangeEnds[prefix]));
      continue;
    }
    const auto& [propertyName, property] = *it++;
    const auto translation = prefix >= 0 ? hal_generic::PropertyTranslation{}
                                         : Lookup(table, deviceName, propertyName);
    if (!translation.Err.ok()) {
      run.lines.push_back({logging::Level::Error,
                           fmt::format("could not get tcms data for property {}", propertyName),
                           translation.Err});
      continue;
    }
    if (translation.AssemblyField.empty()) {
      if (debug) {
        run.lines.push_back({logging::Level::Debug,
                             fmt::format("property {} is excluded from sending", propertyName),
                             support::Error()});
      }
      continue;
    }
    support::Result<support::TypedValue> value = castValue(translation.DataType, property.Value);
    if (!value.ok()) {
      run.lines.push_back({logging::Level::Error,
                           fmt::format("could not cast value for property {}", propertyName),
                           value.error()});
      continue;
    }
    if (debug) {
      run.lines.push_back(
          {logging::Level::Debug,
           fmt::format("Assembly field {} with value {} will be sent", translation.AssemblyField,
                       support::TypedValueText(value.value())),
           support::Error()});
    }
    run.members.emplace_back(translation.AssemblyField, std::move(value).value());
  }
  return run;
}

support::Result<hal_generic::TranslatedProperties> CipCommMessageGenerator::TranslateProperties(
    const device_status_store::DeviceStatusStore& store) const {
  // The store is read in place, under its read lock: no copy is kept that the next message's
  // writes would have to clone. The log lines are written once the read is over, in the order
  // in which they arose, so that no writer of the store waits for the log outputs.
  std::vector<LogLine> lines;
  hal_generic::TranslatedProperties translated;
  const bool debug = logging::Enabled(logging::Level::Debug);
  store.VisitAllDevices([&](const device_status_store::Device& device) {
    DeviceRun run = TranslateDevice(device, debug);
    for (auto& [field, value] : run.members) {
      translated.insert_or_assign(std::string(field), std::move(value));
    }
    std::move(run.lines.begin(), run.lines.end(), std::back_inserter(lines));
  });
  for (const LogLine& line : lines) {
    if (logging::Enabled(line.level)) logging::Log(line.level, line.message, line.error);
  }
  return translated;
}

hal_generic::Generation CipCommMessageGenerator::TranslateAndGenerate(
    const device_status_store::DeviceStatusStore& store) const {
  if (logging::Enabled(logging::Level::Debug)) {
    return hal_generic::translateAndGenerateFromScratch(*this, store);
  }
  support::MutexLock lock(kept.mutex);
  for (auto& [name, device] : kept.devices) device.seen = false;
  store.VisitAllDevices([&](const device_status_store::Device& device) {
    auto it = kept.devices.find(device.Name);
    if (it == kept.devices.end()) it = kept.devices.emplace(device.Name, Kept::Device()).first;
    Kept::Device& keptDevice = it->second;
    keptDevice.seen = true;
    // Revision 0 is a device that no store has stamped: it is translated every time.
    if (keptDevice.revision == device.Revision && device.Revision != 0) return;
    kept.Forget(device.Name, keptDevice);
    DeviceRun run = TranslateDevice(device, false);
    keptDevice.revision = device.Revision;
    keptDevice.lines = std::move(run.lines);
    for (const auto& [field, value] : run.members) {
      Kept::Field& keptField = kept.fields[field];
      if (keptField.encodedName.empty()) support::AppendJsonString(keptField.encodedName, field);
      std::string encoded;
      support::AppendJsonValue(encoded, value);
      keptField.valueByDevice.insert_or_assign(device.Name, std::move(encoded));
      keptDevice.fields.push_back(field);
    }
  });
  // Devices this store does not hold (the generator was used with another store before).
  for (auto it = kept.devices.begin(); it != kept.devices.end();) {
    if (it->second.seen) {
      ++it;
      continue;
    }
    kept.Forget(it->first, it->second);
    it = kept.devices.erase(it);
  }

  for (const auto& [name, device] : kept.devices) {
    for (const LogLine& line : device.lines) {
      if (logging::Enabled(line.level)) logging::Log(line.level, line.message, line.error);
    }
  }
  if (kept.fields.empty()) {
    logging::Warn("No properties found, not generating message");
    return {std::optional<hal_generic::Message>()};
  }
  return {std::optional(hal_generic::Message::FromBody(kept.Body()))};
}

void CipCommMessageGenerator::Kept::Forget(std::string_view deviceName, Device& device) {
  for (const std::string_view field : device.fields) {
    const auto it = fields.find(field);
    if (it == fields.end()) continue;  // the device gave this field twice
    it->second.valueByDevice.erase(it->second.valueByDevice.find(deviceName));
    if (it->second.valueByDevice.empty()) fields.erase(it);
  }
  device.fields.clear();
}

std::string CipCommMessageGenerator::Kept::Body() const {
  std::string body;
  body.push_back('{');
  for (const auto& [name, field] : fields) {
    if (body.size() > 1) body.push_back(',');
    body.append(field.encodedName);
    body.push_back(':');
    body.append(field.valueByDevice.rbegin()->second);
  }
  body.push_back('}');
  return body;
}

support::Result<std::optional<hal_generic::Message>> CipCommMessageGenerator::GenerateMessage(
    hal_generic::TranslatedProperties translated) const {
  if (translated.empty()) {
    logging::Warn("No properties found, not generating message");
    return std::nullopt;
  }
  return hal_generic::Message(translated);
}

}  // namespace hal_tavo
