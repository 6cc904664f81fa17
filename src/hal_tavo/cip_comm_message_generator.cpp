#include "hal_tavo/cip_comm_message_generator.h"

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <functional>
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
// Built at start-up, where running out of memory ends the process anyway.
const std::array<std::string, 6> kExcludedRangeEnds = [] {  // NOLINT(cert-err58-cpp)
  std::array<std::string, 6> ends;
  for (std::size_t i = 0; i < ends.size(); ++i) {
    ends[i] = std::string(kExcludedPropertyPrefixes[i]);
    ends[i].back() = static_cast<char>(ends[i].back() + 1);
  }
  return ends;
}();

static_assert(support::DifferInFirstEightBytes(kExcludedPropertyPrefixes));
// Runs for every received property and for every stored property on every cycle.
const support::PrefixMatcher<6> kExcludedPrefixes(kExcludedPropertyPrefixes);

// Index of the excluded prefix the name begins with, or -1.
int excludedPrefixIndex(std::string_view propertyName) {
  return kExcludedPrefixes.Find(propertyName);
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

CipCommMessageGenerator::CipCommMessageGenerator(TcmsCipZumiMap tcmsCipZumiMap,
                                                 support::CycleMode mode)
    : tcmsCipZumiMap(std::move(tcmsCipZumiMap)), mode(mode) {}

std::shared_ptr<CipCommMessageGenerator> NewCipCommMessageGenerator(TcmsCipZumiMap map,
                                                                    support::CycleMode mode) {
  return std::make_shared<CipCommMessageGenerator>(std::move(map), mode);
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

CipCommMessageGenerator::PropertyRun CipCommMessageGenerator::TranslateOne(
    const DeviceTable* table, std::string_view deviceName, std::string_view propertyName,
    std::string_view value, bool excluded, bool debug) const {
  PropertyRun run;
  const auto translation =
      excluded ? hal_generic::PropertyTranslation{} : Lookup(table, deviceName, propertyName);
  if (!translation.Err.ok()) {
    run.line = {logging::Level::Error,
                fmt::format("could not get tcms data for property {}", propertyName),
                translation.Err};
    return run;
  }
  if (translation.AssemblyField.empty()) {
    if (debug) {
      run.line = {logging::Level::Debug,
                  fmt::format("property {} is excluded from sending", propertyName),
                  support::Error()};
    }
    return run;
  }
  support::Result<support::TypedValue> typed = castValue(translation.DataType, value);
  if (!typed.ok()) {
    run.line = {logging::Level::Error,
                fmt::format("could not cast value for property {}", propertyName), typed.error()};
    return run;
  }
  if (debug) {
    run.line = {logging::Level::Debug,
                fmt::format("Assembly field {} with value {} will be sent",
                            translation.AssemblyField, support::TypedValueText(typed.value())),
                support::Error()};
  }
  run.member.emplace(translation.AssemblyField, std::move(typed).value());
  return run;
}

namespace {

// Calls visit(name, property, excluded) for every property of the device, in name order. With
// debug lines off an excluded name yields nothing, and the whole run of names that share its
// prefix (adjacent in the sorted map) is passed over in one step.
void visitProperties(const device_status_store::Device& device, bool debug,
                     const std::function<void(const std::string& name,
                                              const device_status_store::DeviceProperty& property,
                                              bool excluded)>& visit) {
  const auto& properties = device.Properties.map();
  for (auto it = properties.begin(); it != properties.end();) {
    const int prefix = excludedPrefixIndex(it->first);
    if (prefix >= 0 && !debug) {
      it = properties.lower_bound(std::string_view(kExcludedRangeEnds[prefix]));
      continue;
    }
    const auto& [name, property] = *it++;
    visit(name, property, prefix >= 0);
  }
}

}  // namespace

support::Result<hal_generic::TranslatedProperties> CipCommMessageGenerator::TranslateProperties(
    const device_status_store::DeviceStatusStore& store) const {
  // The store is read in place, under its read lock: no copy is kept that the next message's
  // writes would have to clone. The log lines are written once the read is over, in the order
  // in which they arose, so that no writer of the store waits for the log outputs.
  std::vector<LogLine> lines;
  hal_generic::TranslatedProperties translated;
  const bool debug = logging::Enabled(logging::Level::Debug);
  store.VisitAllDevices([&](const device_status_store::Device& device) {
    const DeviceTable* table = TableOf(device.Name);  // once per device, not per property
    visitProperties(device, debug,
                    [&](const std::string& name,
                        const device_status_store::DeviceProperty& property, bool excluded) {
                      PropertyRun run =
                          TranslateOne(table, device.Name, name, property.Value, excluded, debug);
                      if (run.line) lines.push_back(std::move(*run.line));
                      if (run.member) {
                        translated.insert_or_assign(std::string(run.member->first),
                                                    std::move(run.member->second));
                      }
                    });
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
  return hal_generic::Message(translated);
}

hal_generic::Generation CipCommMessageGenerator::TranslateAndGenerate(
    const device_status_store::DeviceStatusStore& store) const {
  if (mode == support::CycleMode::kFromScratch) {
    return hal_generic::translateAndGenerateFromScratch(*this, store);
  }
  support::MutexLock lock(kept.mutex);
  // What was kept from another store is not this store's: start afresh.
  if (!store.Follows(kept.cursor)) kept.Reset();
  store.VisitChangedDevices(
      kept.cursor, [](std::string_view) { return true; },
      [&](const device_status_store::Device& device) REQUIRES(kept.mutex) {
        Kept::Device& keptDevice = kept.devices.try_emplace(device.Name).first->second;
        // A device that no store has stamped (revision 0) is translated anew every time: a store
        // that does not stamp follows no cursor, so what was kept starts afresh.
        if (keptDevice.revision == device.Revision && device.Revision != 0) return;
        const DeviceTable* table = TableOf(device.Name);
        visitProperties(
            device, false,
            [&](const std::string& name, const device_status_store::DeviceProperty& property, bool)
                REQUIRES(kept.mutex) {
                  if (property.Revision <= keptDevice.revision && property.Revision != 0) return;
                  kept.Set(device.Name, keptDevice, name,
                           TranslateOne(table, device.Name, name, property.Value, false, false));
                });
        keptDevice.revision = device.Revision;
      });

  for (const auto& [deviceName, device] : kept.devices) {
    if (device.lines == 0) continue;
    for (const auto& [name, property] : device.properties) {
      const std::optional<LogLine>& line = property.line;
      if (line && logging::Enabled(line->level))
        logging::Log(line->level, line->message, line->error);
    }
  }
  if (kept.fields.empty()) {
    logging::Warn("No properties found, not generating message");
    return {std::optional<hal_generic::Message>()};
  }
  return {std::optional(hal_generic::Message::FromBody(kept.Body()))};
}

void CipCommMessageGenerator::Kept::Set(const std::string& deviceName, Device& device,
                                        std::string_view propertyName, PropertyRun run) {
  auto it = device.properties.find(propertyName);
  if (it == device.properties.end()) {
    if (!run.member && !run.line) return;  // nothing to keep
    it = device.properties.emplace(std::string(propertyName), Property()).first;
  }
  Property& property = it->second;
  if (property.line) --device.lines;
  property.line = std::move(run.line);
  if (property.line) ++device.lines;
  if (!run.member) return Forget(deviceName, it->first, property);

  const auto& [name, value] = *run.member;
  if (property.field && (*property.field)->first != name) Forget(deviceName, it->first, property);
  if (!property.field) {
    const auto field = fields.try_emplace(name).first;
    if (field->second.encodedName.empty()) {
      support::AppendJsonString(field->second.encodedName, name);
    }
    property.field = field;
  }
  std::string encoded;
  support::AppendJsonValue(encoded, value);
  (*property.field)->second.values.insert_or_assign({deviceName, it->first}, std::move(encoded));
  Update(*property.field);
}

void CipCommMessageGenerator::Kept::Reset() {
  devices.clear();
  fields.clear();
  body.clear();
  bodyStale = true;
}

void CipCommMessageGenerator::Kept::Forget(const std::string& deviceName,
                                           std::string_view propertyName, Property& property) {
  if (!property.field) return;
  const Fields::iterator field = *property.field;
  property.field.reset();
  field->second.values.erase({deviceName, std::string(propertyName)});
  Update(field);
}

void CipCommMessageGenerator::Kept::Update(Fields::iterator field) {
  Field& kept = field->second;
  if (kept.values.empty()) {
    fields.erase(field);
    bodyStale = true;
    return;
  }
  const std::string& value = kept.values.rbegin()->second;
  const std::size_t nameSize = kept.encodedName.size();
  if (kept.member.size() == nameSize + 1 + value.size() &&
      kept.member.compare(nameSize + 1, value.size(), value) == 0) {
    return;  // the member is as it was
  }
  const std::size_t oldSize = kept.member.size();
  kept.member.assign(kept.encodedName).append(1, ':').append(value);  // in its own capacity
  // Rebuilding the body costs a tenth of a small message's instructions in a full store: a value
  // of the same length (most counters and temperatures) is written over the old one in place.
  if (!bodyStale && kept.member.size() == oldSize) {
    body.replace(kept.offset, oldSize, kept.member);
  } else {
    bodyStale = true;
  }
}

const std::string& CipCommMessageGenerator::Kept::Body() {
  if (!bodyStale) return body;
  body.clear();
  body.push_back('{');
  for (auto& [name, field] : fields) {
    if (body.size() > 1) body.push_back(',');
    field.offset = body.size();
    body.append(field.member);
  }
  body.push_back('}');
  bodyStale = false;
  return body;
}

}  // namespace hal_tavo
