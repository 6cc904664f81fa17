#include "device_status/decode.h"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/json/stream_parser.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <string>

namespace device_status {

namespace json = boost::json;

namespace {

// Letter-case-blind comparison of a received key with a field name (ASCII). Besides ASCII
// letters, the two non-ASCII letters whose simple case folding is an ASCII letter count as that
// letter: U+017F (long s) as "s" and U+212A (Kelvin sign) as "k".
bool FoldEquals(std::string_view key, std::string_view field) {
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

bool KeyMatches(std::string_view key, std::string_view field) {
  return key == field || FoldEquals(key, field);
}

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

support::Error WrongType(std::string_view field, const char* expected, const json::value& v) {
  return support::Error::Format("cannot decode JSON {} into \"{}\": expected {}", KindName(v),
                                field, expected);
}

// Each Read* leaves `out` unchanged for null.
support::Error ReadString(std::string_view field, const json::value& v, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return WrongType(field, "string", v);
  const json::string& s = v.get_string();
  out.assign(s.data(), s.size());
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
  if (!ParseRfc3339(std::string_view(s.data(), s.size()), out)) {
    return support::Error::Format("cannot decode \"{}\": {:?} is not an RFC 3339 time", field,
                                  std::string_view(s.data(), s.size()));
  }
  return {};
}

support::Error ReadProperty(const json::value& v, ReceivedDeviceProperty& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return WrongType("DeviceProperty", "object", v);
  for (const json::key_value_pair& kv : v.get_object()) {
    const std::string_view key = kv.key();
    support::Error err;
    if (KeyMatches(key, "propertyName")) {
      err = ReadString("propertyName", kv.value(), out.PropertyName);
    } else if (KeyMatches(key, "propertyValue")) {
      err = ReadString("propertyValue", kv.value(), out.PropertyValue);
    } else if (KeyMatches(key, "propertyIsAvailable")) {
      err = ReadBool("propertyIsAvailable", kv.value(), out.PropertyIsAvailable);
    } else if (KeyMatches(key, "timeOfMeasurement")) {
      err = ReadTime("timeOfMeasurement", kv.value(), out.TimeOfMeasurement);
    }
    if (err) return err;
  }
  return {};
}

support::Error ReadDevice(const json::value& v, ReceivedDevice& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return WrongType("Device", "object", v);
  for (const json::key_value_pair& kv : v.get_object()) {
    const std::string_view key = kv.key();
    support::Error err;
    if (KeyMatches(key, "DeviceProperty")) {
      const json::value& list = kv.value();
      if (list.is_null()) continue;
      if (!list.is_array()) return WrongType("DeviceProperty", "array", list);
      const json::array& items = list.get_array();
      out.DeviceProperty.clear();
      out.DeviceProperty.resize(items.size());
      for (std::size_t i = 0; i < items.size(); ++i) {
        if ((err = ReadProperty(items[i], out.DeviceProperty[i]))) return err;
      }
    } else if (KeyMatches(key, "deviceIdentification")) {
      err = ReadString("deviceIdentification", kv.value(), out.DeviceIdentification);
    } else if (KeyMatches(key, "deviceIsAvailable")) {
      err = ReadBool("deviceIsAvailable", kv.value(), out.DeviceIsAvailable);
    }
    if (err) return err;
  }
  return {};
}

support::Error ReadHeader(const json::value& v, ReceivedVRKHeader& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return WrongType("VRK-Header", "object", v);
  for (const json::key_value_pair& kv : v.get_object()) {
    const std::string_view key = kv.key();
    support::Error err;
    if (KeyMatches(key, "rollingStockNumber")) {
      err = ReadString("rollingStockNumber", kv.value(), out.RollingStockNumber);
    } else if (KeyMatches(key, "timeOfGeneration")) {
      err = ReadTime("timeOfGeneration", kv.value(), out.TimeOfGeneration);
    }
    if (err) return err;
  }
  return {};
}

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
      out.Device.clear();
      out.Device.resize(items.size());
      for (std::size_t i = 0; i < items.size(); ++i) {
        if ((err = ReadDevice(items[i], out.Device[i]))) return err;
      }
    } else if (KeyMatches(key, "VRK-Header")) {
      err = ReadHeader(kv.value(), out.VRKHeader);
    }
    if (err) return err;
  }
  return {};
}

// Reads exactly `n` decimal digits at text[pos].
bool Digits(std::string_view text, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > text.size()) return false;
  int value = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  out = value;
  return true;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

bool ParseRfc3339(std::string_view t, Timestamp& out) {
  int year, month, day, hour, minute, second;
  // 2006-01-02T15:04:05
  if (!Digits(t, 0, 4, year) || t.size() < 19 || t[4] != '-' || !Digits(t, 5, 2, month) ||
      t[7] != '-' || !Digits(t, 8, 2, day) || t[10] != 'T' || !Digits(t, 11, 2, hour) ||
      t[13] != ':' || !Digits(t, 14, 2, minute) || t[16] != ':' || !Digits(t, 17, 2, second)) {
    return false;
  }
  static constexpr int kDaysIn[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1) return false;
  if (day > kDaysIn[month - 1] + (month == 2 && IsLeap(year) ? 1 : 0)) return false;
  if (hour > 23 || minute > 59 || second > 59) return false;

  std::size_t pos = 19;
  int32_t nanos = 0;
  if (pos < t.size() && t[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    int32_t scale = 100000000;
    while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') {
      nanos += (t[pos] - '0') * scale;  // digits beyond nanoseconds are dropped
      scale /= 10;
      ++pos;
    }
    if (pos == start) return false;
  }
  if (pos >= t.size()) return false;
  int32_t offset = 0;
  if (t[pos] == 'Z') {
    ++pos;
  } else if (t[pos] == '+' || t[pos] == '-') {
    int oh, om;
    if (!Digits(t, pos + 1, 2, oh) || pos + 3 >= t.size() || t[pos + 3] != ':' ||
        !Digits(t, pos + 4, 2, om) || oh > 23 || om > 59) {
      return false;
    }
    offset = (oh * 3600 + om * 60) * (t[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return false;
  }
  if (pos != t.size()) return false;

  const int64_t days =
      DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  out.UnixSeconds = days * 86400 + hour * 3600 + minute * 60 + second - offset;
  out.Nanos = nanos;
  out.OffsetSeconds = offset;
  return true;
}

support::Result<DeviceStatusMessage> DecodeDeviceStatusMessage(std::string_view body) {
  // The whole document lives in one arena that is freed at once at the end.
  unsigned char arena[16384];
  json::monotonic_resource resource(arena, sizeof(arena));
  unsigned char parser_stack[1024];
  json::parse_options options;
  options.max_depth = kMaxJsonDepth;
  json::stream_parser parser(json::storage_ptr(), options, parser_stack, sizeof(parser_stack));
  parser.reset(&resource);

  boost::system::error_code ec;
  parser.write_some(body.data(), body.size(), ec);  // stops after the first complete value
  if (!ec && !parser.done()) parser.finish(ec);
  if (ec) {
    if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) {
      return {DeviceStatusMessage(), support::Error("unexpected end of JSON input")};
    }
    return {DeviceStatusMessage(), support::Error::Format("invalid JSON: {}", ec.message())};
  }
  const json::value document = parser.release();
  DeviceStatusMessage message;
  if (support::Error err = ReadMessage(document, message)) return {DeviceStatusMessage(), err};
  return {std::move(message), support::Error()};
}

}  // namespace device_status
