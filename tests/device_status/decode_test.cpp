#include "device_status/decode.h"

#include <gtest/gtest.h>

#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../support/expect_ok.h"

namespace {

using device_status::DecodeDeviceStatusMessage;
using device_status::DeviceStatusMessage;
using device_status::ReceivedDevice;
using device_status::ReceivedDeviceProperty;
using device_status::Timestamp;

// The texts are literals: they outlive every message that views them.
ReceivedDeviceProperty Prop(std::string_view name, std::string_view value, bool available) {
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
  EXPECT_EQ(msg.VRKHeader.TimeOfGeneration, (Timestamp{1683187872, 500000000, 7200}));
  ASSERT_EQ(msg.Device.size(), 2u);
  EXPECT_EQ(msg.Device[0].DeviceIdentification, "COCE_IVG");
  EXPECT_TRUE(msg.Device[0].DeviceIsAvailable);
  ASSERT_EQ(msg.Device[0].DeviceProperty.size(), 2u);
  EXPECT_EQ(msg.Device[0].DeviceProperty[0].PropertyName, "CPUPercentAverage5Min");
  EXPECT_EQ(msg.Device[0].DeviceProperty[0].PropertyValue, "42");
  EXPECT_TRUE(msg.Device[0].DeviceProperty[0].PropertyIsAvailable);
  EXPECT_EQ(msg.Device[0].DeviceProperty[0].TimeOfMeasurement, (Timestamp{1683187872, 0, 0}));
  EXPECT_EQ(msg.Device[0].DeviceProperty[1], Prop("RingStatus", "", false));
  EXPECT_EQ(msg.Device[1], (ReceivedDevice{{}, "COCE_IGES_1", false}));
}

struct AcceptCase {
  const char* name;
  std::string body;
  DeviceStatusMessage want;
};

TEST(Decode, AcceptedBodies) {
  const DeviceStatusMessage empty;
  DeviceStatusMessage oneDevice;
  oneDevice.Device.push_back(ReceivedDevice{{Prop("p", "v", true)}, "D", true});
  DeviceStatusMessage unavailable;
  unavailable.Device.push_back(ReceivedDevice{{Prop("p", "v", false)}, "D", false});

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
    EXPECT_FALSE(decoded.error().message().empty()) << name;
  }
}

// The event decoder and the tree reader agree on every body: the same message or the same error
// text. Bodies that give a field twice in one object are decoded by the tree reader's rule (the
// last value counts, at the place of the first key).
TEST(Decode, EventDecoderAgreesWithTheTreeReader) {
  const std::string longText(5000, 'x');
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
  };
  for (const std::string& body : cases) {
    EXPECT_EQ(DecodeDeviceStatusMessage(body), device_status::DecodeAsTree(body)) << body;
  }
}

TEST(Decode, LimitsRefuseTheMessageWhileDecoding) {
  struct Case {
    const char* name;
    std::string body;
    bool too_large;
  };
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
    if (c.too_large) {
      EXPECT_FALSE(decoded.err.ok()) << c.name;
      EXPECT_EQ(decoded.message, DeviceStatusMessage()) << c.name;
    }
  }
  const device_status::Decoded refused =
      device_status::DecodeBounded(R"({"Device":[{},{},{}]})", limits);
  EXPECT_EQ(refused.err.message(), "more than 2 devices in one message");
}

TEST(Decode, BytesThatAreNotUtf8AreKept) {
  const support::Result<DeviceStatusMessage> decoded = DecodeDeviceStatusMessage(
      "{\"Device\":[{\"DeviceProperty\":[{\"propertyValue\":\"caf\xe9 \xff\"}]}]}");
  ASSERT_OK(decoded);
  EXPECT_EQ(decoded.value().Device.at(0).DeviceProperty.at(0).PropertyValue, "caf\xe9 \xff");
}

TEST(Decode, DecodedBytesCountLongTextsAndLists) {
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
  const std::string value = "a value longer than any string keeps inside itself";
  std::optional<DeviceStatusMessage> copy;
  DeviceStatusMessage moved;
  {
    std::string body = R"({"VRK-Header":{"rollingStockNumber":"3012"},"Device":[{)"
                       R"("deviceIdentification":"COCE_IGES2M3","DeviceProperty":[{)"
                       R"("propertyName":"RingStatus","propertyValue":")" +
                       value + R"("}]}]})";
    support::Result<DeviceStatusMessage> message = device_status::DecodeDeviceStatusMessage(body);
    ASSERT_OK(message);
    copy.emplace(message.value());
    moved = std::move(message).value();
    body.assign(body.size(), '#');
  }
  for (const DeviceStatusMessage* m : {&*copy, &moved}) {
    EXPECT_EQ(m->VRKHeader.RollingStockNumber, "3012");
    EXPECT_EQ(m->Device.at(0).DeviceIdentification, "COCE_IGES2M3");
    EXPECT_EQ(m->Device.at(0).DeviceProperty.at(0).PropertyName, "RingStatus");
    EXPECT_EQ(m->Device.at(0).DeviceProperty.at(0).PropertyValue, value);
  }
}

const std::pair<std::string_view, Timestamp> kGoodTimes[] = {
    {"1970-01-01T00:00:00Z", {0, 0, 0}},
    {"2023-05-04T08:11:12Z", {1683187872, 0, 0}},
    {"2023-05-04T10:11:12+02:00", {1683187872, 0, 7200}},
    {"2023-05-04T07:41:12-00:30", {1683187872, 0, -1800}},
    {"2023-05-04T08:11:12.123456789Z", {1683187872, 123456789, 0}},
    {"2023-05-04T08:11:12.1234567891Z", {1683187872, 123456789, 0}},
    {"2023-05-04T08:11:59.5+00:00", {1683187919, 500000000, 0}},
    {"2023-05-04T08:11:13Z", {1683187873, 0, 0}},
    {"2023-05-04T08:12:12Z", {1683187932, 0, 0}},
    {"2024-05-04T08:11:12Z", {1714810272, 0, 0}},
    {"2024-02-29T00:00:00Z", {1709164800, 0, 0}},
    {"1969-12-31T23:59:59Z", {-1, 0, 0}},
};

const std::string_view kBadTimes[] = {
    "",
    "2023-05-04",
    "2023-05-04 08:11:12Z",
    "2023-05-04t08:11:12Z",
    "2023-05-04T08:11:12z",
    "2023-05-04T08:11:12",
    "2023-05-04T08:11Z",
    "2023-05-04T08:11:12.Z",
    "2023-05-04T08:11:12+0200",
    "2023-05-04T08:11:12+02:0",
    "2023-05-04T08:11:12+",
    "2023-05-04T08:11:1Z",
    "2023-05-04T08:11:1",
    "2023-05-04T08:11:12+02:00 ",
    "2023-13-04T08:11:12Z",
    "2023-02-29T08:11:12Z",
    "2023-04-31T08:11:12Z",
    "2023-05-04T24:00:00Z",
    "2023-05-04T08:60:00Z",
    "2023-05-04T08:11:60Z",
    "2024-05-04T08:11:60Z",  // a good minute of another year, then a bad second
    "2023-05-04T08:11:12+24:00",
    "23-05-04T08:11:12Z",
    "2023-05-04T08:11:12ZZ",
    // a byte just outside the digits, and one with the high bit, in each word read at once
    "2023-05-0:T08:11:12Z",
    "2023-05-04T08:1/:12Z",
    "2023-05-04T08:11:1:Z",
    "\xB2"
    "023-05-04T08:11:12Z",
    "2023-05-04\xD4"
    "08:11:12Z",
    "2023-05-04T08:11;12Z",
    // sixteen zero bytes where the minute belongs
    std::string_view("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0:00Z", 20),
};

TEST(Decode, Rfc3339Times) {
  for (const auto& [text, want] : kGoodTimes) {
    Timestamp got;
    EXPECT_TRUE(device_status::ParseRfc3339(text, got)) << text;
    EXPECT_EQ(got, want) << text;
  }
  for (const std::string_view text : kBadTimes) {
    Timestamp got;
    EXPECT_FALSE(device_status::ParseRfc3339(text, got)) << text;
  }
}

// A reader that remembers what it read reads every time as a fresh one would, whatever it read
// in the two times before.
TEST(Decode, Rfc3339ReaderAfterAnyTimes) {
  std::vector<std::string_view> texts;
  for (const auto& [text, want] : kGoodTimes) texts.push_back(text);
  texts.insert(texts.end(), std::begin(kBadTimes), std::end(kBadTimes));
  for (const std::string_view first : texts) {
    for (const std::string_view second : texts) {
      for (const std::string_view text : texts) {
        device_status::Rfc3339Reader reader;
        Timestamp ignored, got, want;
        reader.Parse(first, ignored);
        reader.Parse(second, ignored);
        const bool ok = device_status::ParseRfc3339(text, want);
        ASSERT_EQ(reader.Parse(text, got), ok) << first << ", " << second << ", then " << text;
        if (ok) {
          ASSERT_EQ(got, want) << first << ", " << second << ", then " << text;
        }
      }
    }
  }
}

}  // namespace
