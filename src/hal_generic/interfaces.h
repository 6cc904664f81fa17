#pragma once
// The HAL output's view of a train-type specific translation.
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "device_status_store/store.h"
#include "support/error.h"
#include "support/json_writer.h"

namespace hal_generic {

// Assembly field name -> typed value. Ordered byte-wise by name, the order of the JSON body.
using TranslatedProperties = support::TypedObject;

// What the sender PUTs: one JSON object, encoded where the message is made.
class Message {
 public:
  Message() : body("{}") {}
  // The object of these members.
  Message(const TranslatedProperties& members) : body(support::EncodeObject(members)) {}
  Message(std::initializer_list<TranslatedProperties::value_type> members)
      : Message(TranslatedProperties(members)) {}
  // A body encoded elsewhere; it must be one JSON object in the form EncodeObject writes.
  static Message FromBody(std::string body) {
    Message message;
    message.body = std::move(body);
    return message;
  }

  const std::string& Body() const { return body; }
  friend bool operator==(const Message&, const Message&) = default;

 private:
  std::string body;
};

// Where a property goes in the message. The texts are the generator's own: they stay valid as
// long as the generator does.
struct PropertyTranslation {
  std::string_view AssemblyField;
  std::string_view DataType;
  support::Error Err;
};

// What translate and generate yield together: the message (std::nullopt when there is nothing to
// send), or the error of the step that failed (the step names the log line).
struct Generation {
  enum class Step { kTranslate, kGenerate };
  support::Result<std::optional<Message>> message;
  Step failedStep = Step::kGenerate;  // only meaningful when message holds an error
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

  // Translate the store, then generate the message. A generator that keeps what it translated
  // before overrides it to redo only what changed in the store since its last call, with the
  // same message and the same log lines as translateAndGenerateFromScratch.
  virtual Generation TranslateAndGenerate(
      const device_status_store::DeviceStatusStore& store) const;
};

// The two steps one after the other, with nothing kept: the reference that every
// TranslateAndGenerate must match.
Generation translateAndGenerateFromScratch(const MessageGenerator& generator,
                                           const device_status_store::DeviceStatusStore& store);

class Validator {
 public:
  virtual ~Validator() = default;
  virtual bool ShouldStore(std::string_view deviceName, std::string_view propertyName) const = 0;
};

}  // namespace hal_generic
