#pragma once
// The HAL output's view of a train-type specific translation.
#include <optional>
#include <string>
#include <string_view>

#include "device_status_store/store.h"
#include "support/error.h"
#include "support/json_writer.h"

namespace hal_generic {

// Assembly field name -> typed value. Ordered byte-wise by name, the order of the JSON body.
using TranslatedProperties = support::TypedObject;
// What the sender PUTs: encoded as one JSON object.
using Message = TranslatedProperties;

// Where a property goes in the message. The texts are the generator's own: they stay valid as
// long as the generator does.
struct PropertyTranslation {
  std::string_view AssemblyField;
  std::string_view DataType;
  support::Error Err;
};

class MessageGenerator {
 public:
  virtual ~MessageGenerator() = default;
  // The message, or std::nullopt when there is nothing to send.
  virtual support::Result<std::optional<Message>> GenerateMessage(
      TranslatedProperties translated) const = 0;
  virtual support::Result<TranslatedProperties> TranslateProperties(
      const device_status_store::DeviceStatusStore& store) const = 0;
  virtual PropertyTranslation TranslateProperty(std::string_view deviceName,
                                                std::string_view propertyName) const = 0;
};

class Validator {
 public:
  virtual ~Validator() = default;
  virtual bool ShouldStore(std::string_view deviceName, std::string_view propertyName) const = 0;
};

}  // namespace hal_generic
