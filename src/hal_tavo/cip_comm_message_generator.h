#pragma once
// Translation of stored properties into typed CIP assembly fields, driven by the configured
// TCMS map. Serves both the HAL message controller and the storage validator.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "device_status_store/store.h"
#include "hal_generic/interfaces.h"
#include "hal_tavo/tcms_map.h"
#include "logging/logging.h"
#include "support/cycle_mode.h"
#include "support/error.h"
#include "support/json_writer.h"
#include "support/mutex.h"

namespace hal_tavo {

class CipCommMessageGenerator : public hal_generic::MessageGenerator {
 public:
  // mode: how TranslateAndGenerate runs; the other operations do not depend on it.
  CipCommMessageGenerator(TcmsCipZumiMap tcmsCipZumiMap, support::CycleMode mode);

  // The translated properties themselves, or std::nullopt (with a warning) when there are none.
  support::Result<std::optional<hal_generic::Message>> GenerateMessage(
      hal_generic::TranslatedProperties translated) const override;

  // Translates every property of the store that the map names; properties that cannot be
  // translated are logged and left out. Never fails.
  support::Result<hal_generic::TranslatedProperties> TranslateProperties(
      const device_status_store::DeviceStatusStore& store) const override;

  // Excluded names give empty texts and no error; names in the map give their entry; anything
  // else gives "no TCMS data found for property %s of device %s".
  hal_generic::PropertyTranslation TranslateProperty(std::string_view deviceName,
                                                     std::string_view propertyName) const override;

  // Kept: keeps what every device translated to, with the device's revision, and translates again
  // only the devices that changed since the last call (the store lends only those); the body is
  // encoded from the kept members.
  // From scratch: translateAndGenerateFromScratch, whose debug lines name every property.
  hal_generic::Generation TranslateAndGenerate(
      const device_status_store::DeviceStatusStore& store) const override;

 private:
  struct LogLine {
    logging::Level level;
    std::string message;
    support::Error error;
  };
  // What one property gives a run: a member of the message (the field is the map's own text) or
  // nothing, and a log line or none (with debug lines off, only error lines).
  struct PropertyRun {
    std::optional<std::pair<std::string_view, support::TypedValue>> member;
    std::optional<LogLine> line;
  };
  using DeviceTable = std::map<std::string, DeviceProperties, support::ByteLess>;
  PropertyRun TranslateOne(const DeviceTable* table, std::string_view deviceName,
                           std::string_view propertyName, std::string_view value, bool excluded,
                           bool debug) const;

  // What earlier runs translated, property by property.
  struct Kept {
    struct Field {
      std::string encodedName;  // the member name, as JSON
      // The value, as JSON, by the device and property that give it. When several give one
      // field, the last of them in the store's order is sent, as a run from scratch would.
      std::map<std::pair<std::string, std::string>, std::string> values;
      std::string member;      // encodedName:value, as the body carries it
      std::size_t offset = 0;  // where the body carries it, while the body is not stale
    };
    using Fields = std::map<std::string_view, Field>;  // by field name, the order of the body
    struct Property {
      std::optional<Fields::iterator> field;  // the field it gives a value
      std::optional<LogLine> line;            // its error line, logged on every run
    };
    struct Device {
      uint64_t revision = 0;  // the device's revision it is up to date with
      // The properties that are not excluded from sending, by name.
      std::map<std::string, Property, std::less<>> properties;
      std::size_t lines = 0;  // how many of them have an error line
    };

    support::Mutex mutex;
    // Where the kept devices stand in the store's changes: a run is lent only the devices that
    // changed since the last.
    device_status_store::ChangeCursor cursor GUARDED_BY(mutex);
    // By name, every device of the store the cursor follows.
    std::map<std::string, Device, std::less<>> devices GUARDED_BY(mutex);
    Fields fields GUARDED_BY(mutex);
    std::string body GUARDED_BY(mutex);  // the fields' members as one JSON object
    bool bodyStale GUARDED_BY(mutex) = true;

    // Puts what the property translated to in place of what it gave before.
    void Set(const std::string& deviceName, Device& device, std::string_view propertyName,
             PropertyRun run) REQUIRES(mutex);
    // Forgets everything kept.
    void Reset() REQUIRES(mutex);
    // Takes the property's value out of its field.
    void Forget(const std::string& deviceName, std::string_view propertyName, Property& property)
        REQUIRES(mutex);
    // Sets the field's member from its value, or removes the field when nothing gives it.
    void Update(Fields::iterator field) REQUIRES(mutex);
    // The body of the kept fields.
    const std::string& Body() REQUIRES(mutex);
  };

  // The device's part of the map, or nullptr when the map does not name the device.
  const DeviceTable* TableOf(std::string_view deviceName) const;
  // The translation of a name that is not excluded, in the device's part of the map.
  static hal_generic::PropertyTranslation Lookup(const DeviceTable* table,
                                                 std::string_view deviceName,
                                                 std::string_view propertyName);

  // Filled once at start-up and only read afterwards, so no lock is needed.
  const TcmsCipZumiMap tcmsCipZumiMap;
  const support::CycleMode mode;
  mutable Kept kept;  // used only in the kept mode
};

std::shared_ptr<CipCommMessageGenerator> NewCipCommMessageGenerator(TcmsCipZumiMap map,
                                                                    support::CycleMode mode);

// Internal to the translation; declared here for the tests.

// Turns a value text into the typed value of the data type: "bool1" -> boolean, "unsigned8" ->
// integer capped to 0..255, "char8*8"/"char8*7" -> the text unchanged; any other data type gives
// "unsupported data type".
support::Result<support::TypedValue> castValue(std::string_view dataType, std::string_view value);

// True when the property name begins with one of the calculations' inputs (tavo_names.h):
// those are stored but never sent.
bool isExcludedFromSending(std::string_view propertyName);

}  // namespace hal_tavo
