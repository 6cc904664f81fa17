#include "device_status/decode.h"

#include <algorithm>
#include <array>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse_options.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "support/rfc3339.h"

namespace device_status {

namespace json = boost::json;

bool FoldEquals(std::string_view key, std::string_view field) {
  // Each field letter matches one to three key bytes.
  if (key.size() < field.size() || key.size() > 3 * field.size()) return false;
  std::size_t i = 0;
  for (const char fc : field) {
    const char f = static_cast<char>((fc >= 'A' && fc <= 'Z') ? fc + ('a' - 'A') : fc);
    if (i >= key.size()) return false;
    const auto k = static_cast<unsigned char>(key[i]);
    if (k < 0x80) {
      const char kl = static_cast<char>((k >= 'A' && k <= 'Z') ? k + ('a' - 'A') : k);
      if (kl != f) return false;
      ++i;
    } else if (f == 's' && key.substr(i, 2) == "\xC5\xBF") {
      i += 2;
    } else if (f == 'k' && key.substr(i, 3) == "\xE2\x84\xAA") {
      i += 3;
    } else {
      return false;
    }
  }
  return i == key.size();
}

support::Error SyntaxError(std::string_view body, const boost::system::error_code& ec) {
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return support::Error("unexpected end of JSON input");
  }
  return support::Error::Format("invalid JSON: {}", ec.message());
}

json::parse_options ParseOptions() {
  json::parse_options options;
  options.max_depth = kMaxJsonDepth;
  // A byte that is not UTF-8 inside a string is kept as it is: one Latin-1 byte in one value
  // must not lose the message. The HAL body and the logs write such bytes as U+FFFD.
  options.allow_invalid_utf8 = true;
  return options;
}

namespace {

// Whether two texts hold the same bytes. std::equal compares them with one memcmp; == on
// std::string_view goes through compare(), which GCC calls out of line (7% more instructions
// for a 95 KB message).
bool Same(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// What the decoder reads a value of the body as.
enum class Kind : uint8_t {
  // The value of a field, by the type of the record member it goes to (in the order of the
  // alternatives of FieldOf::Target).
  kText,        // std::string_view: a string, kept as it is
  kFlag,        // bool: a boolean
  kTime,        // Timestamp: a string holding an RFC 3339 time
  kDevices,     // the list of devices
  kProperties,  // a device's list of properties
  kHeader,      // the header: an object (the values of two keys that name it add up)
  // Values that are not a field's.
  kMessage,   // the body's value
  kDevice,    // an element of the list of devices
  kProperty,  // an element of a list of properties
  kNone,      // the value of a key that names no field: not looked at
};

// A field of a record: the key that names it and the member its value goes to.
template <typename Record>
struct FieldOf {
  using Target =
      std::variant<std::string_view Record::*, bool Record::*, Timestamp Record::*,
                   std::vector<ReceivedDevice> Record::*,
                   std::vector<ReceivedDeviceProperty> Record::*, ReceivedVRKHeader Record::*>;
  std::string_view name;
  Target target;

  constexpr Kind kind() const { return static_cast<Kind>(target.index()); }
};

// The fields of each record, in the order a key is tried against them. A new field of a record
// in message.h needs one line here.
constexpr FieldOf<DeviceStatusMessage> kMessageFields[] = {
    {"Device", &DeviceStatusMessage::Device},
    {"VRK-Header", &DeviceStatusMessage::VRKHeader},
};
constexpr FieldOf<ReceivedVRKHeader> kHeaderFields[] = {
    {"rollingStockNumber", &ReceivedVRKHeader::RollingStockNumber},
    {"timeOfGeneration", &ReceivedVRKHeader::TimeOfGeneration},
};
constexpr FieldOf<ReceivedDevice> kDeviceFields[] = {
    {"DeviceProperty", &ReceivedDevice::DeviceProperty},
    {"deviceIdentification", &ReceivedDevice::DeviceIdentification},
    {"deviceIsAvailable", &ReceivedDevice::DeviceIsAvailable},
};
constexpr FieldOf<ReceivedDeviceProperty> kPropertyFields[] = {
    {"propertyName", &ReceivedDeviceProperty::PropertyName},
    {"propertyValue", &ReceivedDeviceProperty::PropertyValue},
    {"propertyIsAvailable", &ReceivedDeviceProperty::PropertyIsAvailable},
    {"timeOfMeasurement", &ReceivedDeviceProperty::TimeOfMeasurement},
};
static_assert(kDeviceFields[2].kind() == Kind::kFlag && kHeaderFields[1].kind() == Kind::kTime &&
              kMessageFields[1].kind() == Kind::kHeader);

inline constexpr std::size_t kMaxFields = 4;  // in one record
static_assert(std::size(kMessageFields) <= kMaxFields && std::size(kHeaderFields) <= kMaxFields &&
              std::size(kDeviceFields) <= kMaxFields && std::size(kPropertyFields) <= kMaxFields);

constexpr const auto& FieldsOf(const DeviceStatusMessage*) { return kMessageFields; }
constexpr const auto& FieldsOf(const ReceivedVRKHeader*) { return kHeaderFields; }
constexpr const auto& FieldsOf(const ReceivedDevice*) { return kDeviceFields; }
constexpr const auto& FieldsOf(const ReceivedDeviceProperty*) { return kPropertyFields; }

struct Member;
using Devices = std::vector<ReceivedDevice>;
using Properties = std::vector<ReceivedDeviceProperty>;
using Members = std::vector<Member>;

// The last value of a key of an object kept as members: none (null, or none came yet), the error
// it is, or what it was read as (a header is its own members).
using Value = std::variant<std::monostate, support::Error, std::string_view, bool, Timestamp,
                           Devices, Properties, Members>;

// A key of an object that names a field, with the last value given for it.
struct Member {
  std::size_t field = 0;  // in the record's fields
  Value value;
};

// A record's field moved out as a member's value; the field is left empty.
template <typename T>
Value Take(T& field) {
  Value value(std::move(field));
  field = T();
  return value;
}

// A header as the members of all its fields.
Value Take(ReceivedVRKHeader& header) {
  Members members;
  for (std::size_t i = 0; i < std::size(kHeaderFields); ++i) {
    members.push_back(
        Member{i, std::visit([&](auto to) { return Take(header.*to); }, kHeaderFields[i].target)});
  }
  return members;
}

template <typename Record>
support::Error SetFields(Record& record, Members& members);

template <typename T>
support::Error SetField(T& field, Value& value) {
  field = std::move(std::get<T>(value));
  return {};
}

// The members of each key that names the header are set in turn.
support::Error SetField(ReceivedVRKHeader& header, Value& value) {
  return SetFields(header, std::get<Members>(value));
}

// Sets a record's fields from members, in their order. The first member whose value is an error
// is the error of the whole object; null leaves a field as it is.
template <typename Record>
support::Error SetFields(Record& record, Members& members) {
  for (Member& member : members) {
    if (std::holds_alternative<std::monostate>(member.value)) continue;
    if (auto* err = std::get_if<support::Error>(&member.value)) return std::move(*err);
    support::Error err = std::visit([&](auto to) { return SetField(record.*to, member.value); },
                                    FieldsOf(&record)[member.field].target);
    if (!err.ok()) return err;
  }
  return {};
}

// The arena for the texts of a body. Names and values take about a fifth of a real message (keys,
// times and punctuation the rest): the first block is sized for that, and a body made of texts
// gets more blocks, each twice the last.
TextArena TextsFor(std::size_t bodySize) { return TextArena(bodySize / 4 + 64); }

// A handler of Boost.JSON's event parser that builds the message's records as the events arrive,
// without a document tree, and gives what a document tree would give: there, an object holds one
// value per key, the last one given, at the place of the key's first time, and its fields are
// read in that order (the first error in that order is the error).
//
// An object writes its values straight into its record as long as each of its fields comes once
// and none is an error. When a field comes again, or a value is an error, the object turns the
// fields it has so far into members (a key that names a field, with the last value given for
// it), keeps them in the order their keys first came, and sets its record from them when it ends.
// Keys that name no field, and everything under them, are skipped.
class MessageBuilder {
  using error_code = boost::system::error_code;
  using string_view = json::string_view;

 public:
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);

  MessageBuilder(const DecodeLimits& decodeLimits, std::size_t bodySize) : limits(decodeLimits) {
    built.Texts = TextsFor(bodySize);
    frames.reserve(5);  // message, device list, device, property list, property
  }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }

  bool on_object_begin(error_code& ec) {
    switch (const Kind target = Target()) {
      case Kind::kMessage:
        Push(target).record = &built;
        return true;
      case Kind::kHeader: {
        // The header of a message kept as members is kept as members of its own.
        ReceivedVRKHeader* header =
            Top().direct ? std::get<ReceivedVRKHeader*>(Top().slot) : nullptr;
        Frame& object = Push(target);
        object.record = header;
        if (header == nullptr) KeepMembers(object);
        return true;
      }
      case Kind::kDevice: {
        if (!AddElement(ec)) return false;
        ReceivedDevice* device = &Top().devices.back();
        Push(target).record = device;
        return true;
      }
      case Kind::kProperty: {
        if (!AddElement(ec)) return false;
        ReceivedDeviceProperty* property = &Top().properties.back();
        Push(target).record = property;
        return true;
      }
      case Kind::kNone:
        ++skipDepth;
        return true;
      default:
        WrongType("object");
        ++skipDepth;
        return true;
    }
  }

  bool on_object_end(std::size_t, error_code&) {
    if (skipDepth > 0) {
      --skipDepth;
      return true;
    }
    Frame& object = frames[--depth];
    if (object.direct) return true;
    if (object.kind == Kind::kHeader && std::get<ReceivedVRKHeader*>(object.record) == nullptr) {
      Top().members[Top().current].value = std::move(object.members);
    } else {
      support::Error err = std::visit(
          [&](auto* record) { return SetFields(*record, object.members); }, object.record);
      if (!err.ok()) Fail(std::move(err));
    }
    object.members.clear();
    object.otherKeys.clear();
    return true;
  }

  bool on_array_begin(error_code&) {
    switch (const Kind target = Target()) {
      case Kind::kDevices:
      case Kind::kProperties:
        Push(target);
        return true;
      case Kind::kNone:
        ++skipDepth;
        return true;
      default:
        WrongType("array");
        ++skipDepth;
        return true;
    }
  }

  bool on_array_end(std::size_t, error_code&) {
    if (skipDepth > 0) {
      --skipDepth;
      return true;
    }
    Frame& list = frames[--depth];
    if (!list.error.ok()) {
      Fail(std::move(list.error));
      list.error = {};
    } else if (list.kind == Kind::kDevices) {
      Give(std::move(list.devices));
    } else {
      Give(std::move(list.properties));
    }
    list.devices.clear();
    list.properties.clear();
    return true;
  }

  bool on_key_part(string_view part, std::size_t, error_code&) {
    if (skipDepth == 0) pendingText.append(part.data(), part.size());
    return true;
  }

  // on_key and on_string run for nearly every token of a body: inlined into the parser, they
  // save a call with its register saves per token.
  [[gnu::always_inline]] bool on_key(string_view part, std::size_t n, error_code&) {
    if (skipDepth > 0) return true;
    const std::string_view key = Whole(part, n);
    Frame& object = Top();
    std::visit([&](auto* record) { Key(object, record, key); }, object.record);
    pendingText.clear();
    return true;
  }

  bool on_string_part(string_view part, std::size_t, error_code&) {
    const Kind target = Target();
    if (target == Kind::kText || target == Kind::kTime) {
      pendingText.append(part.data(), part.size());
    }
    return true;
  }

  [[gnu::always_inline]] bool on_string(string_view part, std::size_t n, error_code&) {
    const Kind target = Target();
    if (target == Kind::kNone) return true;
    if (target != Kind::kText && target != Kind::kTime) return WrongType("string");
    const std::string_view text = Whole(part, n);
    if (target == Kind::kText) {
      Give(built.Texts.Keep(text));
    } else if (Timestamp time; ParseTime(text, time)) {
      Give(time);
    } else {
      Fail(support::Error::Format("cannot decode \"{}\": {:?} is not an RFC 3339 time",
                                  Top().targetName, text));
    }
    pendingText.clear();
    return true;
  }

  bool on_number_part(string_view, error_code&) { return true; }
  bool on_int64(int64_t, string_view, error_code&) { return Scalar("number"); }
  bool on_uint64(uint64_t, string_view, error_code&) { return Scalar("number"); }
  bool on_double(double, string_view, error_code&) { return Scalar("number"); }

  bool on_bool(bool value, error_code&) {
    if (Target() != Kind::kFlag) return Scalar("boolean");
    Give(value);
    return true;
  }

  // null leaves a field as it is (a member holds no value); a null list element is an empty
  // record.
  bool on_null(error_code& ec) {
    const Kind target = Target();
    if (target == Kind::kDevice || target == Kind::kProperty) return AddElement(ec);
    return true;
  }

  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

  DeviceStatusMessage& message() { return built; }
  const support::Error& error() const { return failure; }
  const support::Error& too_large() const { return limitError; }

 private:
  static constexpr std::size_t kNoMember = static_cast<std::size_t>(-1);

  using Record = std::variant<DeviceStatusMessage*, ReceivedVRKHeader*, ReceivedDevice*,
                              ReceivedDeviceProperty*>;
  // The record member a value goes to, by its type (in the order of Kind).
  using Slot =
      std::variant<std::string_view*, bool*, Timestamp*, Devices*, Properties*, ReceivedVRKHeader*>;

  // An object or list of the body that the decoder is in (values under a key that names no field
  // are not: they are skipped).
  struct Frame {
    Kind kind = Kind::kNone;  // an object: kMessage, kHeader, kDevice, kProperty; a list:
                              // kDevices, kProperties

    // An object: its record; whether its values go straight into it (else into members); what
    // the value of its last key is read as (kNone: the key names no field), the name of that
    // field, and where the value goes (`slot`, or the member `current`).
    Record record;
    bool direct = true;
    Kind target = Kind::kNone;
    std::string_view targetName;
    Slot slot;
    std::size_t current = kNoMember;
    // Straight into the record: the fields given so far (a bit each), in the order their keys
    // came, with those keys.
    uint32_t given = 0;
    std::size_t count = 0;
    std::array<std::size_t, kMaxFields> fieldAt{};
    std::array<std::string_view, kMaxFields> keys;
    // Into members: the members in the order their keys first came; where to find the member
    // of a key given again: by field for a key that is the field's name, by the key for one in
    // other letter case.
    Members members;
    std::array<std::size_t, kMaxFields> byName{};
    std::map<std::string_view, std::size_t, std::less<>> otherKeys;

    // A list: its records so far, and the error of the first element that is not a record.
    Devices devices;
    Properties properties;
    support::Error error;
  };

  static const char* Expected(Kind kind) {
    switch (kind) {
      case Kind::kText:
        return "string";
      case Kind::kFlag:
        return "boolean";
      case Kind::kTime:
        return "string holding an RFC 3339 time";
      case Kind::kDevices:
      case Kind::kProperties:
        return "array";
      default:
        return "object";
    }
  }

  Frame& Top() { return frames[depth - 1]; }

  // What the next value is read as.
  Kind Target() {
    if (skipDepth > 0) return Kind::kNone;
    if (depth == 0) return Kind::kMessage;
    const Frame& top = Top();
    switch (top.kind) {
      case Kind::kDevices:
        return Kind::kDevice;
      case Kind::kProperties:
        return Kind::kProperty;
      default:
        return top.target;
    }
  }

  Frame& Push(Kind kind) {
    if (depth == frames.size()) frames.emplace_back();
    Frame& frame = frames[depth++];
    frame.kind = kind;
    frame.direct = true;
    frame.target = Kind::kNone;
    frame.given = 0;
    frame.count = 0;
    return frame;
  }

  // A key of `object`, whose record is `record`: what its value is read as and where it goes.
  template <typename R>
  void Key(Frame& object, R* record, std::string_view key) {
    const auto& fields = FieldsOf(record);
    // An exact match wins over a letter-case-blind one; no two names of one record are equal
    // blind to case, so this is the field that trying each name exactly and then blind to case
    // finds.
    std::size_t field = 0;
    while (field < std::size(fields) && !Same(key, fields[field].name)) ++field;
    const bool isName = field < std::size(fields);
    if (!isName) {
      field = 0;
      while (field < std::size(fields) && !FoldEquals(key, fields[field].name)) ++field;
      if (field == std::size(fields)) {
        object.target = Kind::kNone;
        return;
      }
    }
    const FieldOf<R>& named = fields[field];
    object.target = named.kind();
    object.targetName = named.name;
    const uint32_t bit = 1u << field;
    if (object.direct && (object.given & bit) == 0) {
      object.given |= bit;
      object.fieldAt[object.count] = field;
      object.keys[field] = isName ? named.name : keyTexts.Keep(key);
      object.current = object.count++;
      object.slot = std::visit([&](auto to) -> Slot { return &(record->*to); }, named.target);
      return;
    }
    if (object.direct) ToMembers(object, *record);
    object.current = MemberOf(object, field, key, isName);
  }

  // Turns the fields an object has written into its record so far into members, and keeps its
  // values as members from now on.
  template <typename R>
  void ToMembers(Frame& object, R& record) {
    KeepMembers(object);
    const auto& fields = FieldsOf(&record);
    for (std::size_t i = 0; i < object.count; ++i) {
      const std::size_t field = object.fieldAt[i];
      const std::string_view key = object.keys[field];
      MemberOf(object, field, key, key == fields[field].name);
      object.members.back().value =
          std::visit([&](auto to) { return Take(record.*to); }, fields[field].target);
    }
  }

  void KeepMembers(Frame& object) {
    object.direct = false;
    object.byName.fill(kNoMember);
  }

  // The member of `key` (`isName`: the name of `field`, which it names): the one it had when it
  // came before in this object (its value is then given anew), else a new one.
  std::size_t MemberOf(Frame& object, std::size_t field, std::string_view key, bool isName) {
    std::size_t* member = &object.byName[field];
    if (!isName) {
      const auto found = object.otherKeys.find(key);
      member = found != object.otherKeys.end()
                   ? &found->second
                   : &object.otherKeys.emplace(keyTexts.Keep(key), kNoMember).first->second;
    }
    if (*member != kNoMember) {
      object.members[*member].value = std::monostate();
    } else {
      *member = object.members.size();
      object.members.push_back(Member{field, {}});
    }
    return *member;
  }

  // Gives the last key of the innermost object its value.
  template <typename T>
  void Give(T value) {
    Frame& object = Top();
    if (object.direct) {
      *std::get<T*>(object.slot) = std::move(value);
    } else {
      object.members[object.current].value = std::move(value);
    }
  }

  // An error where a value belongs: the error of the body, of the list element, or of the member.
  void Fail(support::Error err) {
    if (depth == 0) {
      failure = std::move(err);
      return;
    }
    Frame& top = Top();
    if (top.kind == Kind::kDevices || top.kind == Kind::kProperties) {
      if (top.error.ok()) top.error = std::move(err);
      return;
    }
    if (top.direct) std::visit([&](auto* record) { ToMembers(top, *record); }, top.record);
    top.members[top.current].value = std::move(err);
  }

  // The whole text of a key or string whose earlier parts were collected in pendingText.
  std::string_view Whole(string_view last, std::size_t n) {
    if (n == last.size()) return {last.data(), last.size()};
    pendingText.append(last.data(), last.size());
    return pendingText;
  }

  // A number or boolean: an error where a field is expected, skipped elsewhere.
  bool Scalar(const char* kind) {
    if (Target() == Kind::kNone) return true;
    return WrongType(kind);
  }

  // A value of the JSON type `kind` where the target wants another.
  bool WrongType(const char* kind) {
    const Kind target = Target();
    const std::string_view name = target == Kind::kMessage    ? "message"
                                  : target == Kind::kDevice   ? "Device"
                                  : target == Kind::kProperty ? "DeviceProperty"
                                                              : Top().targetName;
    Fail(support::Error::Format("cannot decode JSON {} into \"{}\": expected {}", kind, name,
                                Expected(target)));
    return true;
  }

  bool ParseTime(std::string_view text, Timestamp& out) {
    // The times of a message are mostly one: the same text as the last is not read again.
    if (!lastTimeText.empty() && Same(text, lastTimeText)) {
      out = lastTime;
      return true;
    }
    if (!support::ParseRfc3339(text, out)) return false;
    lastTimeText.assign(text);
    lastTime = out;
    return true;
  }

  // A new element of the device list or of a property list: counted against its limit (false,
  // and the parse stopped, beyond it) and appended as an empty record.
  bool AddElement(error_code& ec) {
    Frame& list = Top();
    const bool device = list.kind == Kind::kDevices;
    std::size_t& count = device ? deviceCount : propertyCount;
    const std::size_t limit = device ? limits.MaxDevices : limits.MaxProperties;
    if (++count > limit) {
      limitError = support::Error::Format("more than {} {} in one message", limit,
                                          device ? "devices" : "properties");
      ec = json::error::array_too_large;
      return false;
    }
    if (device) {
      list.devices.emplace_back();
      return true;
    }
    // Devices of one message tend to report alike: the last list's length is a good first size.
    // It reserves at most as many records as the last list held, so it never more than doubles
    // what the body itself builds.
    if (list.properties.capacity() == 0 && lastPropertyCount > 1) {
      list.properties.reserve(lastPropertyCount);
    }
    list.properties.emplace_back();
    lastPropertyCount = list.properties.size();
    return true;
  }

  const DecodeLimits limits;
  DeviceStatusMessage built;
  std::vector<Frame> frames;  // the first `depth` are open; the others wait to be used again
  std::size_t depth = 0;
  std::size_t skipDepth = 0;  // objects and lists open under a value that is not looked at
  std::string pendingText;    // earlier parts of a key or string split by the parser
  TextArena keyTexts;         // keys in other letter case
  std::size_t deviceCount = 0;
  std::size_t propertyCount = 0;
  std::size_t lastPropertyCount = 0;  // the length of the last property list
  std::string lastTimeText;           // the last time read (empty before the first)
  Timestamp lastTime;
  support::Error failure;
  support::Error limitError;
};

template <typename T>
std::size_t VectorBytes(const std::vector<T>& v) {
  return v.capacity() * sizeof(T);
}

}  // namespace

std::size_t DecodedBytes(const DeviceStatusMessage& message) {
  std::size_t bytes =
      sizeof(DeviceStatusMessage) + VectorBytes(message.Device) + message.Texts.bytes();
  for (const ReceivedDevice& device : message.Device) bytes += VectorBytes(device.DeviceProperty);
  return bytes;
}

Decoded DecodeBounded(std::string_view body, const DecodeLimits& limits) {
  Decoded out;
  json::basic_parser<MessageBuilder> parser(ParseOptions(), limits, body.size());
  boost::system::error_code ec;
  parser.write_some(true, body.data(), body.size(), ec);  // stops after the first complete value
  if (!ec && !parser.done()) parser.write_some(false, nullptr, 0, ec);
  MessageBuilder& builder = parser.handler();
  if (!builder.too_large().ok()) {
    out.err = builder.too_large();
    out.too_large = true;
  } else if (ec) {
    out.err = SyntaxError(body, ec);
  } else if (!builder.error().ok()) {
    out.err = builder.error();
  } else {
    out.message = std::move(builder.message());
    out.bytes = DecodedBytes(out.message);
  }
  return out;
}

support::Result<DeviceStatusMessage> DecodeDeviceStatusMessage(std::string_view body) {
  Decoded decoded = DecodeBounded(body, DecodeLimits());
  if (!decoded.err.ok()) return std::move(decoded.err);
  return std::move(decoded.message);
}

}  // namespace device_status
