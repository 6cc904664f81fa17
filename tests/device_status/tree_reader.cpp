/*
 * Decodes a device status body by parsing it into a complete JSON tree and then walking that tree
 * into a message, so that tests can compare the result with the streaming decoder's. DecodeAsTree
 * parses the body, then hands the root to a chain of readers that go from message to device to
 * property. Each reader matches keys without regard to case, skips unknown ones and stops at the
 * first error, which travels up unchanged. Texts are kept in the message's own arena, because the
 * tree is freed before the caller sees the result.
 */
#include "tree_reader.h"

#include <algorithm>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/json/stream_parser.hpp>
#include <boost/json/value.hpp>
#include <optional>
#include <string>

#include "support/rfc3339.h"

namespace device_status_test {

using device_status::DeviceStatusMessage;
using device_status::ReceivedDevice;
using device_status::ReceivedDeviceProperty;
using device_status::ReceivedVRKHeader;
using device_status::TextArena;
using device_status::Timestamp;

namespace json = boost::json;

namespace {

// The text with its letters folded to lower case: ASCII letters and the two letters beyond
// ASCII whose simple case folding is an ASCII one, U+017F (long s) to "s" and U+212A (Kelvin
// sign) to "k". Nothing when it holds any other byte beyond ASCII: no field name does.
std::optional<std::string> Folded(std::string_view text) {
  // Built front to back, taking one, two or three bytes off the text per step. The two multi-byte
  // letters must be tested before the general check for bytes from 0x80 up, which would otherwise
  // reject them.
  std::string folded;
  while (!text.empty()) {
    if (text.starts_with("\xC5\xBF")) {
      folded += 's';
      text.remove_prefix(2);
    } else if (text.starts_with("\xE2\x84\xAA")) {
      folded += 'k';
      text.remove_prefix(3);
    } else if (static_cast<unsigned char>(text.front()) >= 0x80) {
      // The caller treats this as "matches no field", so a key with, say, an umlaut is skipped as
      // unknown and is not an error.
      return std::nullopt;
    } else {
      const char c = text.front();
      folded += ('A' <= c && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      text.remove_prefix(1);
    }
  }
  return folded;
}

// A key names a field by its exact name or by the same letters in any case.
bool KeyMatches(std::string_view key, std::string_view field) {
  if (key == field) return true;
  // For example "DEVICEPROPERTY" folds to "deviceproperty", as does the field "DeviceProperty", so
  // they match. The has_value test must come first, since a key that cannot be folded has nothing
  // to dereference.
  const std::optional<std::string> folded = Folded(key);
  return folded.has_value() && *folded == Folded(field);
}

// How the reader takes JSON: nested up to 64 deep, and bytes that are not UTF-8 inside a string
// kept as they are.
json::parse_options Options() {
  json::parse_options options;
  // Deeper nesting makes the parser report an error, which ends up in Unreadable.
  options.max_depth = 64;
  options.allow_invalid_utf8 = true;
  return options;
}

// A body the JSON reader refused: "unexpected end of JSON input" when it holds nothing but
// blanks, otherwise "invalid JSON: " and the reader's reason.
support::Error Unreadable(std::string_view body, const boost::system::error_code& ec) {
  // all_of is true for an empty range, so an empty body gets the same text as one of blanks only.
  const bool blank = std::all_of(body.begin(), body.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
  });
  if (blank) return support::Error("unexpected end of JSON input");
  return support::Error("invalid JSON: " + ec.message());
}

// The three number kinds share one name, since the tree's choice between signed, unsigned and
// double depends on the literal and is of no interest in an error text.
const char* KindName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      return "null";
    case json::kind::bool_:
      return "boolean";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_:
      return "number";
    case json::kind::string:
      return "string";
    case json::kind::array:
      return "array";
    case json::kind::object:
      return "object";
  }
  return "value";
}

// A propertyValue of 1 gives: cannot decode JSON number into "propertyValue": expected string.
support::Error WrongType(std::string_view field, const char* expected, const json::value& v) {
  return support::Error::Format("cannot decode JSON {} into \"{}\": expected {}", KindName(v),
                                field, expected);
}

// Each Read* leaves `out` unchanged for null.
support::Error ReadString(std::string_view field, const json::value& v, TextArena& texts,
                          std::string_view& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return WrongType(field, "string", v);
  const json::string& s = v.get_string();
  // The string belongs to the tree, so `out` must view the copy held by the arena and not `s`
  // itself.
  out = texts.Keep(std::string_view(s.data(), s.size()));
  return {};
}

support::Error ReadBool(std::string_view field, const json::value& v, bool& out) {
  if (v.is_null()) return {};
  if (!v.is_bool()) return WrongType(field, "boolean", v);
  out = v.get_bool();
  return {};
}

support::Error ReadTime(std::string_view field, const json::value& v, Timestamp& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return WrongType(field, "string holding an RFC 3339 time", v);
  const json::string& s = v.get_string();
  if (!support::ParseRfc3339(std::string_view(s.data(), s.size()), out)) {
    // The {:?} format puts the offending text in quotes and escapes special characters, so control
    // characters in the input cannot break up the message.
    return support::Error::Format("cannot decode \"{}\": {:?} is not an RFC 3339 time", field,
                                  std::string_view(s.data(), s.size()));
  }
  return {};
}

// A null element keeps the default values but still takes its place in the list. Keys are read in
// document order. Two spellings of one field, such as "propertyName" and "PROPERTYNAME", are
// separate keys in the tree, so both are read and the later non-null one wins.
support::Error ReadProperty(const json::value& v, TextArena& texts, ReceivedDeviceProperty& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return WrongType("DeviceProperty", "object", v);
  for (const json::key_value_pair& kv : v.get_object()) {
    const std::string_view key = kv.key();
    support::Error err;
    if (KeyMatches(key, "propertyName")) {
      err = ReadString("propertyName", kv.value(), texts, out.PropertyName);
    } else if (KeyMatches(key, "propertyValue")) {
      err = ReadString("propertyValue", kv.value(), texts, out.PropertyValue);
    } else if (KeyMatches(key, "propertyIsAvailable")) {
      err = ReadBool("propertyIsAvailable", kv.value(), out.PropertyIsAvailable);
    } else if (KeyMatches(key, "timeOfMeasurement")) {
      err = ReadTime("timeOfMeasurement", kv.value(), out.TimeOfMeasurement);
    }
    if (!err.ok()) return err;
  }
  return {};
}

support::Error ReadDevice(const json::value& v, TextArena& texts, ReceivedDevice& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return WrongType("Device", "object", v);
  for (const json::key_value_pair& kv : v.get_object()) {
    const std::string_view key = kv.key();
    support::Error err;
    if (KeyMatches(key, "DeviceProperty")) {
      const json::value& list = kv.value();
      // Null leaves a list read earlier under another spelling of the key as it was.
      if (list.is_null()) continue;
      if (!list.is_array()) return WrongType("DeviceProperty", "array", list);
      const json::array& items = list.get_array();
      // Without clear, resize would keep elements from an earlier spelling of the key, and fields
      // missing from the new elements would show the old values.
      out.DeviceProperty.clear();
      out.DeviceProperty.resize(items.size());
      for (std::size_t i = 0; i < items.size(); ++i) {
        // Elements are filled in place after the resize, so the index in the JSON array is also
        // the index in the message.
        err = ReadProperty(items[i], texts, out.DeviceProperty[i]);
        if (!err.ok()) return err;
      }
    } else if (KeyMatches(key, "deviceIdentification")) {
      err = ReadString("deviceIdentification", kv.value(), texts, out.DeviceIdentification);
    } else if (KeyMatches(key, "deviceIsAvailable")) {
      err = ReadBool("deviceIsAvailable", kv.value(), out.DeviceIsAvailable);
    }
    if (!err.ok()) return err;
  }
  return {};
}

support::Error ReadHeader(const json::value& v, TextArena& texts, ReceivedVRKHeader& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return WrongType("VRK-Header", "object", v);
  for (const json::key_value_pair& kv : v.get_object()) {
    const std::string_view key = kv.key();
    support::Error err;
    if (KeyMatches(key, "rollingStockNumber")) {
      err = ReadString("rollingStockNumber", kv.value(), texts, out.RollingStockNumber);
    } else if (KeyMatches(key, "timeOfGeneration")) {
      err = ReadTime("timeOfGeneration", kv.value(), out.TimeOfGeneration);
    }
    if (!err.ok()) return err;
  }
  return {};
}

// A body of just null is accepted and yields an empty message. The arena in `out` is passed down
// to the readers, so the texts live as long as the message that views them.
support::Error ReadMessage(const json::value& v, DeviceStatusMessage& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return WrongType("message", "object", v);
  for (const json::key_value_pair& kv : v.get_object()) {
    const std::string_view key = kv.key();
    support::Error err;
    if (KeyMatches(key, "Device")) {
      const json::value& list = kv.value();
      if (list.is_null()) continue;
      if (!list.is_array()) return WrongType("Device", "array", list);
      const json::array& items = list.get_array();
      // Cleared for the same reason as the property list: a second spelling of the key replaces
      // the devices instead of merging into them.
      out.Device.clear();
      out.Device.resize(items.size());
      for (std::size_t i = 0; i < items.size(); ++i) {
        err = ReadDevice(items[i], out.Texts, out.Device[i]);
        if (!err.ok()) return err;
      }
    } else if (KeyMatches(key, "VRK-Header")) {
      err = ReadHeader(kv.value(), out.Texts, out.VRKHeader);
    }
    if (!err.ok()) return err;
  }
  return {};
}

}  // namespace

support::Result<DeviceStatusMessage> DecodeAsTree(std::string_view body) {
  // The whole document lives in one arena that is freed at once at the end.
  unsigned char arena[16384];
  // Uses the stack buffer first and takes heap blocks once that is full. The buffer and the
  // resource are declared before `document`, so they are destroyed after it.
  json::monotonic_resource resource(arena, sizeof(arena));
  unsigned char parser_stack[1024];
  // The default storage and the small buffer serve the parser's temporary state; the reset below
  // directs the parsed values into the resource.
  json::stream_parser parser(json::storage_ptr(), Options(), parser_stack, sizeof(parser_stack));
  parser.reset(&resource);

  boost::system::error_code ec;
  parser.write_some(body.data(), body.size(), ec);  // stops after the first complete value
  // The parser may still be waiting for more input: "{" is incomplete and finish reports it, while
  // a bare number like 12 could have gone on and is completed by finish.
  if (!ec && !parser.done()) parser.finish(ec);
  if (ec) return Unreadable(body, ec);
  // release needs a finished parse, which the checks above ensure.
  const json::value document = parser.release();
  DeviceStatusMessage message;
  support::Error err = ReadMessage(document, message);
  if (!err.ok()) return err;
  return message;
}

}  // namespace device_status_test
