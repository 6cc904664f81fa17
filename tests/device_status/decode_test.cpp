/*
 * Tests the decoder that turns a JSON body into a DeviceStatusMessage. DecodeDeviceStatusMessage
 * returns the message or an error, while DecodeBounded also takes limits and reports the bytes
 * used and whether a limit was passed. Expected messages are built by hand from literals, and many
 * bodies also go through DecodeAsTree, a second reader that must give the same result. The records
 * hold views, so the last test checks who owns the texts behind them.
 */
#include "device_status/decode.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../support/expect_ok.h"
#include "tree_reader.h"

namespace {

using device_status::DecodeDeviceStatusMessage;
using device_status::DeviceStatusMessage;
using device_status::ReceivedDevice;
using device_status::ReceivedDeviceProperty;
using device_status::Timestamp;

// The texts are literals: they outlive every message that views them.
ReceivedDeviceProperty Prop(std::string_view name, std::string_view value, bool available) {
  // The empty last field is the zero Timestamp, which is also what a decoded property has when its
  // time is missing or null.
  return ReceivedDeviceProperty{name, value, available, {}};
}

TEST(Decode, FullMessage) {
  const char* body = R"({
    "VRK-Header": {"rollingStockNumber": "3012", "timeOfGeneration": "2023-05-04T10:11:12.5+02:00"},
    "Device": [
      {"deviceIdentification": "COCE_IVG", "deviceIsAvailable": true,
       "DeviceProperty": [
         {"propertyName": "CPUPercentAverage5Min", "propertyValue": "42",
          "propertyIsAvailable": true, "timeOfMeasurement": "2023-05-04T08:11:12Z"},
         {"propertyName": "RingStatus", "propertyValue": "", "propertyIsAvailable": false}]},
      {"deviceIdentification": "COCE_IGES_1", "deviceIsAvailable": false}]})";
  const support::Result<DeviceStatusMessage> decoded = DecodeDeviceStatusMessage(body);
  ASSERT_OK(decoded);
  const DeviceStatusMessage& msg = decoded.value();
  EXPECT_EQ(msg.VRKHeader.RollingStockNumber, "3012");
  // The fields are seconds since 1970 in UTC, nanoseconds, and the zone's offset in seconds.
  // 10:11:12.5 at +02:00 is 08:11:12.5 UTC, hence 1683187872, 500000000 and 7200.
  EXPECT_EQ(msg.VRKHeader.TimeOfGeneration, (Timestamp{1683187872, 500000000, 7200}));
  ASSERT_EQ(msg.Device.size(), 2u);
  EXPECT_EQ(msg.Device[0].DeviceIdentification, "COCE_IVG");
  EXPECT_TRUE(msg.Device[0].DeviceIsAvailable);
  ASSERT_EQ(msg.Device[0].DeviceProperty.size(), 2u);
  EXPECT_EQ(msg.Device[0].DeviceProperty[0].PropertyName, "CPUPercentAverage5Min");
  EXPECT_EQ(msg.Device[0].DeviceProperty[0].PropertyValue, "42");
  EXPECT_TRUE(msg.Device[0].DeviceProperty[0].PropertyIsAvailable);
  // The same second as the header's time, but written with Z, so the offset is 0. Timestamps
  // compare by offset too, not just by the moment they name.
  EXPECT_EQ(msg.Device[0].DeviceProperty[0].TimeOfMeasurement, (Timestamp{1683187872, 0, 0}));
  // This property has no timeOfMeasurement in the body, and the decoder leaves it zero rather than
  // refusing the message.
  EXPECT_EQ(msg.Device[0].DeviceProperty[1], Prop("RingStatus", "", false));
  EXPECT_EQ(msg.Device[1], (ReceivedDevice{{}, "COCE_IGES_1", false}));
}

struct AcceptCase {
  const char* name;
  std::string body;
  DeviceStatusMessage want;
};

TEST(Decode, AcceptedBodies) {
  // The three messages that the accepted bodies can lead to. In the unavailable one both flags are
  // false, which is what a null or missing flag gives.
  const DeviceStatusMessage empty;
  DeviceStatusMessage oneDevice;
  oneDevice.Device.push_back(ReceivedDevice{{Prop("p", "v", true)}, "D", true});
  DeviceStatusMessage unavailable;
  unavailable.Device.push_back(ReceivedDevice{{Prop("p", "v", false)}, "D", false});

  // A key matches a field without regard to letter case, and the folding goes beyond ASCII: the
  // long s counts as s and the Kelvin sign as k. The literal is split after \xBF because the A of
  // "Available" is a hex digit and would be read as part of the escape. Decoding ends with the
  // first complete JSON value, so whatever follows it has no effect.
  const AcceptCase cases[] = {
      {"empty object", "{}", empty},
      {"top-level null", "null", empty},
      {"surrounding blanks", " \n{}\t ", empty},
      {"exact keys",
       R"({"Device":[{"deviceIdentification":"D","deviceIsAvailable":true,)"
       R"("DeviceProperty":[{"propertyName":"p","propertyValue":"v","propertyIsAvailable":true}]}]})",
       oneDevice},
      {"keys in other letter case",
       R"({"device":[{"DEVICEIDENTIFICATION":"D","DeviceIsAvailable":true,)"
       R"("deviceproperty":[{"PropertyName":"p","PROPERTYVALUE":"v","propertyisavailable":true}]}]})",
       oneDevice},
      {"folded non-ASCII letters (long s, Kelvin sign)",
       "{\"Device\":[{\"deviceIdentification\":\"D\",\"deviceI\xC5\xBF"
       "Available\":true,"
       "\"DeviceProperty\":[{\"propertyName\":\"p\",\"propertyValue\":\"v\","
       "\"propertyIsAvailable\":true}]}],\"VR\xE2\x84\xAA-Header\":null}",
       oneDevice},
      {"unknown keys at every level",
       R"({"x":1,"Device":[{"y":{"z":[1,2,{"w":null}]},"deviceIdentification":"D",)"
       R"("deviceIsAvailable":true,"DeviceProperty":[{"propertyName":"p","extra":"e",)"
       R"("propertyValue":"v","propertyIsAvailable":true}]}],"VRK-Header":{"q":true}})",
       oneDevice},
      {"null and missing fields stay empty",
       R"({"Device":[{"deviceIdentification":"D","deviceIsAvailable":null,)"
       R"("DeviceProperty":[{"propertyName":"p","propertyValue":"v","timeOfMeasurement":null}]}],)"
       R"("VRK-Header":null})",
       unavailable},
      {"null device list", R"({"Device":null})", empty},
      {"only the first of two objects is read",
       R"({"Device":[{"deviceIdentification":"D","deviceIsAvailable":true,)"
       R"("DeviceProperty":[{"propertyName":"p","propertyValue":"v","propertyIsAvailable":true}]}]})"
       R"( {"Device":[]})",
       oneDevice},
      {"garbage after the first value is not examined", "{} this is not JSON", empty},
  };
  for (const AcceptCase& c : cases) {
    EXPECT_THAT(DecodeDeviceStatusMessage(c.body), support::IsOkAndHolds(c.want)) << c.name;
  }
}

// A null in a list still takes its place as a record with default values. If it were skipped, the
// records after it would move up by one.
TEST(Decode, NullArrayElementIsAnEmptyRecord) {
  const support::Result<DeviceStatusMessage> decoded =
      DecodeDeviceStatusMessage(R"({"Device":[null,{"DeviceProperty":[null]}]})");
  ASSERT_OK(decoded);
  const DeviceStatusMessage& msg = decoded.value();
  ASSERT_EQ(msg.Device.size(), 2u);
  EXPECT_EQ(msg.Device[0], ReceivedDevice());
  ASSERT_EQ(msg.Device[1].DeviceProperty.size(), 1u);
  EXPECT_EQ(msg.Device[1].DeviceProperty[0], ReceivedDeviceProperty());
}

// One bad value refuses the whole message, even in a device that nobody asks for. Unlike null, a
// value of the wrong type is an error and is not converted: 42 is no string, 1 is no boolean. The
// last two bodies show that nesting is limited, also inside values under unknown keys, so the
// input cannot drive the depth of the parse without bound.
TEST(Decode, RejectedBodies) {
  const std::pair<const char*, std::string> cases[] = {
      {"empty body", ""},
      {"blank body", "  \n"},
      {"malformed JSON", R"({"Device":[)"},
      {"trailing comma", R"({"Device":[],})"},
      {"top-level array", "[]"},
      {"top-level string", R"("text")"},
      {"number as value", R"({"Device":[{"DeviceProperty":[{"propertyValue":42}]}]})"},
      {"boolean as name", R"({"Device":[{"DeviceProperty":[{"propertyName":true}]}]})"},
      {"string as availability", R"({"Device":[{"deviceIsAvailable":"true"}]})"},
      {"number as property availability",
       R"({"Device":[{"DeviceProperty":[{"propertyIsAvailable":1}]}]})"},
      {"object as device list", R"({"Device":{"deviceIdentification":"D"}})"},
      {"string as property list", R"({"Device":[{"DeviceProperty":"none"}]})"},
      {"string as device", R"({"Device":["D"]})"},
      {"number as header", R"({"VRK-Header":5})"},
      {"number as rolling stock number", R"({"VRK-Header":{"rollingStockNumber":3012}})"},
      {"blank instead of T",
       R"({"Device":[{"DeviceProperty":[{"timeOfMeasurement":"2023-05-04 08:11:12Z"}]}]})"},
      {"time without zone", R"({"VRK-Header":{"timeOfGeneration":"2023-05-04T08:11:12"}})"},
      {"number as time", R"({"VRK-Header":{"timeOfGeneration":1683187872}})"},
      {"error in an unused later device",
       R"({"Device":[{"deviceIdentification":"D"},{"deviceIdentification":7}]})"},
      {"hostile nesting", std::string(100000, '[')},
      {"deep nesting in an unknown key",
       R"({"x":)" + std::string(200, '[') + std::string(200, ']') + "}"},
  };
  for (const auto& [name, body] : cases) {
    const support::Result<DeviceStatusMessage> decoded = DecodeDeviceStatusMessage(body);
    EXPECT_FALSE(decoded.ok()) << name;
    // A caller can rely on a refusal to carry a text.
    EXPECT_FALSE(decoded.error().message().empty()) << name;
  }
}

// The decoder and the tree reader agree on every body: the same message or the same error text.
TEST(Decode, DecoderAgreesWithTheTreeReader) {
  const std::string longText(5000, 'x');
  // The bodies mix repeated keys, keys in several spellings, escapes within keys and values, texts
  // of 5000 bytes, bytes that are not UTF-8 and errors of type and syntax in one body. The last
  // one holds near misses: a dotless i, a key one letter short and a key one letter too long.
  const std::string cases[] = {
      R"({"Device":[{"deviceIdentification":"A"}],"Device":[{"deviceIdentification":"B"}]})",
      R"({"Device":[{"deviceIdentification":"A"}],"device":null})",
      R"({"device":[{"deviceIdentification":"A"}],"Device":[],"device":[{"x":1}]})",
      R"({"Device":[{"deviceIsAvailable":1,"deviceIsAvailable":true}]})",
      R"({"Device":[{"deviceIsAvailable":true,"DEVICEISAVAILABLE":false,"deviceIsAvailable":1}]})",
      R"({"Device":[{"DeviceProperty":[{"propertyName":"a","PropertyName":"b"}]}]})",
      R"({"VRK-Header":{"timeOfGeneration":"bad","timeOfGeneration":"2023-05-04T08:11:12Z"}})",
      R"({"Device":[{"deviceIdentification":"a\u0062c\n","DeviceProperty":[{"prop\u0065rtyName":")" +
          longText + R"(\""}]}]})",
      R"({"Device":[{"deviceIdentification":")" + longText + R"("}],"x":{"y":[1,{"z":null}]}})",
      R"({"x":[{"Device":1}],"Device":[null,{"deviceIdentification":null}]})",
      R"({"Device":[{"deviceIdentification":"D"},{"deviceIdentification":7}]})",
      R"({"Device":[{"deviceIdentification":{"a":[1]}}], "VRK-Header":7})",
      R"({"Device":[{"deviceIdentification":[{"a":1}]}]} trailing)",
      R"({"Device":[{"deviceIdentification":7}],"Device":[{"deviceIdentification":"D"}]})",
      R"({"Device":[{"deviceIdentification":7}],"Device":[{"deviceIdentification":"D"}],)",
      R"({"Device":{"deviceIdentification":"D"}, "Device":[]})",
      R"({"DEVICE":[{"DeviceProperty":[{"propertyName":"p","propertyName":"q"}]},{"deviceIsAvailable":true}]})",
      "{\"Device\":[{\"deviceIdentification\":\"caf\xe9\"}]}",
      R"(null {"Device":[]})",
      R"(  {"Device":[]}  {"Device":[)",
      "7",
      "",
      " \t\r\n",
      // Letters beyond ASCII: folded only where they fold to the field's own letter.
      "{\"VR\xE2\x84\xAA-header\":{\"rollingStockNumber\":\"7\"},"
      "\"Device\":[{\"deviceI\xC5\xBF"
      "Available\":true,\"\xC5\xBF"
      "eviceIdentification\":\"D\"}]}",
      "{\"Device\":[{\"dev\xC4\xB1"
      "ceIdentification\":\"D\",\"DEVICEIDENTIFICATIO\":\"E\","
      "\"deviceIdentificationn\":\"F\"}]}",
  };
  for (const std::string& body : cases) {
    // Compares complete results, so two refusals agree only if their texts are equal.
    EXPECT_EQ(DecodeDeviceStatusMessage(body), device_status_test::DecodeAsTree(body)) << body;
  }
}

// A key given twice in one object keeps the place of its first time and takes its last value, as
// in a document tree: the earlier value is gone (with its error, if it was one), and where two
// spellings of one key are involved, or two members hold errors, the place decides.
TEST(Decode, KeyGivenTwice) {
  constexpr std::string_view kTime = "2023-05-04T08:11:12Z";
  // kTime as the decoder returns it; the two must be changed together.
  constexpr Timestamp kTimestamp{1683187872, 0, 0};
  // The helpers from here on build the wanted message with only the named part set, so a value
  // left over from an overwritten key shows up as a difference.
  const auto message = [](std::vector<ReceivedDevice> devices) {
    DeviceStatusMessage m;
    m.Device = std::move(devices);
    return m;
  };
  const auto header = [](std::string_view number, Timestamp time) {
    DeviceStatusMessage m;
    m.VRKHeader = {number, time};
    return m;
  };
  const auto device = [](std::string_view id) { return ReceivedDevice{{}, id, false}; };
  // Wraps one property in a device with no identification and false availability, the counterpart
  // of inProperty, which builds the matching body.
  const auto property = [&](ReceivedDeviceProperty p) {
    return message({ReceivedDevice{{p}, "", false}});
  };
  // In a property: {"DeviceProperty":[{...}]} of one device.
  const auto inProperty = [](std::string_view members) {
    return R"({"Device":[{"DeviceProperty":[{)" + std::string(members) + "}]}]}";
  };

  struct Case {
    const char* name;
    std::string body;
    DeviceStatusMessage want;
    std::string error = "";  // when not empty, the body is refused with this text
  };
  // Two rules explain the rows. Repeating the same spelling replaces the value but keeps the first
  // place; another spelling is a key of its own and is applied at its own place. With
  // "Device":[A], "device":[B], "device":null, the second key ends as null, and null leaves the
  // field alone, so A remains. With "Device":"x", "VRK-Header":5, "Device":[bad flag], the device
  // list still stands first, so its error is reported and not the header's, although the header's
  // comes earlier in the text.
  const Case cases[] = {
      // the message
      {"device list",
       R"({"Device":[{"deviceIdentification":"A"}],"Device":[{"deviceIdentification":"B"}]})",
       message({device("B")})},
      {"device list, first of the wrong type",
       R"({"Device":7,"Device":[{"deviceIdentification":"B"}]})", message({device("B")})},
      {"device list, first with a bad device",
       R"({"Device":[{"deviceIdentification":7}],"Device":[]})", message({})},
      {"device list, last null", R"({"Device":[{"deviceIdentification":"A"}],"Device":null})",
       message({})},
      {"device list in two spellings, the later one's last value null",
       R"({"Device":[{"deviceIdentification":"A"}],"device":[{"deviceIdentification":"B"}],)"
       R"("device":null})",
       message({device("A")})},
      {"header object: only the last one's fields",
       R"({"VRK-Header":{"rollingStockNumber":"1"},"VRK-Header":{"timeOfGeneration":")" +
           std::string(kTime) + R"("}})",
       header("", kTimestamp)},
      {"header in two spellings: both objects' fields",
       R"({"VRK-Header":{"rollingStockNumber":"1"},"vrk-header":{"timeOfGeneration":")" +
           std::string(kTime) + R"("}})",
       header("1", kTimestamp)},
      {"header, last null", R"({"VRK-Header":{"rollingStockNumber":"1"},"VRK-Header":null})",
       header("", {})},
      {"the error of a later key comes after the first key's place",
       R"({"Device":[{"deviceIdentification":7}],"VRK-Header":5,"Device":[]})",
       {},
       R"(cannot decode JSON number into "VRK-Header": expected object)"},
      {"the first key's place decides which error counts",
       R"({"Device":"x","VRK-Header":5,"Device":[{"deviceIsAvailable":"no"}]})",
       {},
       R"(cannot decode JSON string into "deviceIsAvailable": expected boolean)"},
      // the header
      {"rolling stock number",
       R"({"VRK-Header":{"rollingStockNumber":"1","rollingStockNumber":"2"}})", header("2", {})},
      {"time, first not RFC 3339",
       R"({"VRK-Header":{"timeOfGeneration":"bad","timeOfGeneration":")" + std::string(kTime) +
           R"("}})",
       header("", kTimestamp)},
      {"rolling stock number, last null",
       R"({"VRK-Header":{"rollingStockNumber":"1","rollingStockNumber":null}})", header("", {})},
      {"rolling stock number in two spellings, the first one's last value null",
       R"({"VRK-Header":{"RollingStockNumber":"2","rollingStockNumber":"1",)"
       R"("RollingStockNumber":null}})",
       header("1", {})},
      // a device
      {"property list",
       R"({"Device":[{"DeviceProperty":[{"propertyName":"a"}],"DeviceProperty":[{"propertyName":"b"}]}]})",
       property(Prop("b", "", false))},
      {"property list, first of the wrong type",
       R"({"Device":[{"DeviceProperty":{"propertyName":"a"},"DeviceProperty":[]}]})",
       message({device("")})},
      {"availability, first of the wrong type",
       R"({"Device":[{"deviceIsAvailable":1,"deviceIsAvailable":true}]})",
       message({ReceivedDevice{{}, "", true}})},
      {"identification, last null",
       R"({"Device":[{"deviceIdentification":"A","deviceIdentification":null}]})",
       message({device("")})},
      {"the last of three values of the wrong type",
       R"({"Device":[{"deviceIsAvailable":true,"deviceIsAvailable":false,"deviceIsAvailable":1}]})",
       {},
       R"(cannot decode JSON number into "deviceIsAvailable": expected boolean)"},
      // a property
      {"name", inProperty(R"("propertyName":"a","propertyName":"b")"),
       property(Prop("b", "", false))},
      {"availability, first an object",
       inProperty(R"("propertyIsAvailable":{"a":[1]},"propertyIsAvailable":true)"),
       property(Prop("", "", true))},
      {"time, first a number",
       inProperty(R"("timeOfMeasurement":5,"timeOfMeasurement":")" + std::string(kTime) + "\""),
       property(ReceivedDeviceProperty{"", "", false, kTimestamp})},
      {"value in two spellings, the first one's last value null",
       inProperty(R"("propertyValue":"x","PropertyValue":"y","propertyValue":null)"),
       property(Prop("", "y", false))},
      {"name given wrong twice",
       inProperty(R"("propertyName":1,"propertyValue":"v","propertyName":true)"),
       {},
       R"(cannot decode JSON boolean into "propertyName": expected string)"},
      // under a key that names no field
      {"not looked at", R"({"x":{"Device":1,"Device":2}})", DeviceStatusMessage()},
  };
  for (const Case& c : cases) {
    const support::Result<DeviceStatusMessage> decoded = DecodeDeviceStatusMessage(c.body);
    // An empty error text marks a row that must decode; its want is then compared. Rows with an
    // error leave want empty, and it is not looked at.
    if (c.error.empty()) {
      EXPECT_THAT(decoded, support::IsOkAndHolds(c.want)) << c.name;
    } else {
      ASSERT_FALSE(decoded.ok()) << c.name;
      EXPECT_EQ(decoded.error().message(), c.error) << c.name;
    }
    // The hand-written expectation and the tree reader must both hold, so a mistake shared by the
    // two readers would still show.
    EXPECT_EQ(decoded, device_status_test::DecodeAsTree(c.body)) << c.name;
  }
}

// Checks that a message over the limits is refused as soon as the limit is passed, not after it
// has been decoded in full.
TEST(Decode, LimitsRefuseTheMessageWhileDecoding) {
  struct Case {
    const char* name;
    std::string body;
    bool too_large;
  };
  // At most 2 devices and 3 properties. Properties are counted over the whole message, not per
  // device: lists of 2 and 1 make 3 and pass, while 2 and 2 make 4 and are refused. Null elements
  // count as well, since each becomes a record. The last body is cut off in the middle, yet the
  // third device is reported first.
  const device_status::DecodeLimits limits{2, 3};
  const Case cases[] = {
      {"two devices", R"({"Device":[{},null]})", false},
      {"three devices", R"({"Device":[{},{},{}]})", true},
      {"three null devices", R"({"Device":[null,null,null]})", true},
      {"three properties in two devices",
       R"({"Device":[{"DeviceProperty":[{},{}]},{"DeviceProperty":[null]}]})", false},
      {"four properties in two devices",
       R"({"Device":[{"DeviceProperty":[{},{}]},{"DeviceProperty":[{},{}]}]})", true},
      {"lists under unknown keys do not count", R"({"x":[{},{},{},{}],"Device":[]})", false},
      {"a repeated field still counts every element", R"({"Device":null,"Device":[{},{},{}]})",
       true},
      {"the limit comes before a later syntax error", R"({"Device":[{},{},{},)", true},
  };
  for (const Case& c : cases) {
    const device_status::Decoded decoded = device_status::DecodeBounded(c.body, limits);
    EXPECT_EQ(decoded.too_large, c.too_large) << c.name << ": " << decoded.err.message();
    // Passing a limit also sets an error, and the message comes back empty, so a caller does not
    // see the part decoded up to then.
    if (c.too_large) {
      EXPECT_FALSE(decoded.err.ok()) << c.name;
      EXPECT_EQ(decoded.message, DeviceStatusMessage()) << c.name;
    }
  }
  const device_status::Decoded refused =
      device_status::DecodeBounded(R"({"Device":[{},{},{}]})", limits);
  // The text names the limit, 2, and not the number of devices found, because decoding stops at
  // the third.
  EXPECT_EQ(refused.err.message(), "more than 2 devices in one message");
}

// The bytes e9 and ff do not form valid UTF-8 here. They must come through unchanged, neither
// refused nor swapped for a replacement character.
TEST(Decode, BytesThatAreNotUtf8AreKept) {
  const support::Result<DeviceStatusMessage> decoded = DecodeDeviceStatusMessage(
      "{\"Device\":[{\"DeviceProperty\":[{\"propertyValue\":\"caf\xe9 \xff\"}]}]}");
  ASSERT_OK(decoded);
  EXPECT_EQ(decoded.value().Device.at(0).DeviceProperty.at(0).PropertyValue, "caf\xe9 \xff");
}

// The byte count has to follow the memory a message takes up, both for its records and for its
// texts. The checks are lower bounds, because storage may be larger than its contents.
TEST(Decode, DecodedBytesCountLongTextsAndLists) {
  // The {} passes default limits, which these small bodies do not reach.
  const device_status::Decoded small = device_status::DecodeBounded(
      R"({"Device":[{"DeviceProperty":[{"propertyValue":"v"}]}]})", {});
  const device_status::Decoded large =
      device_status::DecodeBounded(R"({"Device":[{"DeviceProperty":[{"propertyValue":")" +
                                       std::string(1000, 'v') + R"("},{},{}]}]})",
                                   {});
  ASSERT_OK(small.err);
  ASSERT_OK(large.err);
  EXPECT_GE(small.bytes,
            sizeof(DeviceStatusMessage) + sizeof(ReceivedDevice) + sizeof(ReceivedDeviceProperty));
  // The 1000-byte text (less what the smaller body's texts take of the block both keep their
  // texts in) and two more records.
  EXPECT_GE(large.bytes, small.bytes + 900 + 2 * sizeof(ReceivedDeviceProperty));
}

// The records view texts that the message itself keeps: they outlive the body, and stay valid
// through moves and in copies after the original is gone.
TEST(Decode, MessageKeepsItsTextsThroughMovesAndCopies) {
  // The value is too long for a string's internal buffer, so its bytes live on the heap.
  const std::string value = "a value longer than any string keeps inside itself";
  // Both targets are declared outside the block, so they are still there once the body and the
  // decoded message are gone.
  std::optional<DeviceStatusMessage> copy;
  DeviceStatusMessage moved;
  {
    std::string body = R"({"VRK-Header":{"rollingStockNumber":"3012"},"Device":[{)"
                       R"("deviceIdentification":"COCE_IGES2M3","DeviceProperty":[{)"
                       R"("propertyName":"RingStatus","propertyValue":")" +
                       value + R"("}]}]})";
    support::Result<DeviceStatusMessage> message = device_status::DecodeDeviceStatusMessage(body);
    ASSERT_OK(message);
    // The copy is taken first, because the next line moves the contents out of the result.
    copy.emplace(message.value());
    moved = std::move(message).value();
    // Overwrites the body while it still exists. A record that viewed the body instead of the
    // message's own storage would now read '#' characters, which the comparisons below would
    // catch.
    body.assign(body.size(), '#');
  }
  // By now the original is destroyed. A copy whose records still pointed into the original's texts
  // would be reading freed memory here.
  for (const DeviceStatusMessage* m : {&*copy, &moved}) {
    EXPECT_EQ(m->VRKHeader.RollingStockNumber, "3012");
    EXPECT_EQ(m->Device.at(0).DeviceIdentification, "COCE_IGES2M3");
    EXPECT_EQ(m->Device.at(0).DeviceProperty.at(0).PropertyName, "RingStatus");
    EXPECT_EQ(m->Device.at(0).DeviceProperty.at(0).PropertyValue, value);
  }
}

}  // namespace
