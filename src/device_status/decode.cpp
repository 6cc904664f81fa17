#include "device_status/decode.h"

#include <array>
#include <bit>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/json/stream_parser.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "support/bytes.h"

namespace device_status {

namespace json = boost::json;

namespace {

// Letter-case-blind comparison of a received key with a field name (ASCII). Besides ASCII
// letters, the two non-ASCII letters whose simple case folding is an ASCII letter count as that
// letter: U+017F (long s) as "s" and U+212A (Kelvin sign) as "k".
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

// The arena for the texts of a body. Names and values take about a fifth of a real message (keys,
// times and punctuation the rest): the first block is sized for that, and a body made of texts
// gets more blocks, each twice the last.
TextArena TextsFor(std::size_t bodySize) { return TextArena(bodySize / 4 + 64); }

// Each Read* leaves `out` unchanged for null.
support::Error ReadString(std::string_view field, const json::value& v, TextArena& texts,
                          std::string_view& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return WrongType(field, "string", v);
  const json::string& s = v.get_string();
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
  if (!ParseRfc3339(std::string_view(s.data(), s.size()), out)) {
    return support::Error::Format("cannot decode \"{}\": {:?} is not an RFC 3339 time", field,
                                  std::string_view(s.data(), s.size()));
  }
  return {};
}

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
      if (list.is_null()) continue;
      if (!list.is_array()) return WrongType("DeviceProperty", "array", list);
      const json::array& items = list.get_array();
      out.DeviceProperty.clear();
      out.DeviceProperty.resize(items.size());
      for (std::size_t i = 0; i < items.size(); ++i) {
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

// Reads the two decimal digits at p.
bool TwoDigits(const char* p, int& out) {
  const auto tens = static_cast<unsigned>(p[0] - '0');
  const auto ones = static_cast<unsigned>(p[1] - '0');
  if (tens > 9 || ones > 9) return false;
  out = static_cast<int>(tens * 10 + ones);
  return true;
}

// The eight bytes at p with p[0] in the lowest byte, whatever the machine's byte order.
uint64_t LowFirst(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
  return w;
}

// Eight bytes of a fixed shape, 'D' where a decimal digit belongs and any other character where
// that character belongs, checked and read as one word.
class WordShape {
 public:
  constexpr explicit WordShape(const char (&shape)[9]) {
    for (unsigned i = 0; i < 8; ++i) {
      const bool digit = shape[i] == 'D';
      const uint64_t expected = digit ? '0' : static_cast<unsigned char>(shape[i]);
      xorWith |= expected << (8 * i);
      // After the xor a digit is 0..9: its high nibble is zero and adding 0x76 leaves the high
      // bit clear (10..15 set it). A separator is zero.
      mustBeZero |= uint64_t{digit ? 0xF0u : 0xFFu} << (8 * i);
      lift |= uint64_t{digit ? 0x76u : 0u} << (8 * i);
      highBits |= uint64_t{digit ? 0x80u : 0u} << (8 * i);
    }
  }

  // The digits' values in their bytes (separators zero); false when a byte does not fit.
  bool Read(const char* p, uint64_t& digits) const {
    digits = LowFirst(p) ^ xorWith;
    // Once the first test passes, a digit byte is at most 0x0F and a separator zero: adding
    // the lift carries into no other byte.
    return ((digits & mustBeZero) | ((digits + lift) & highBits)) == 0;
  }

 private:
  uint64_t xorWith = 0, mustBeZero = 0, lift = 0, highBits = 0;
};

// Byte i of the result holds 10 * digit i + digit i + 1 of a word read by WordShape: at most
// 99, so no byte carries into the next.
uint64_t Pairs(uint64_t digits) { return digits * 10 + (digits >> 8); }

int Byte(uint64_t word, unsigned i) { return static_cast<int>((word >> (8 * i)) & 0xFF); }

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

// "YYYY-MM-DDTHH:MM" at p (16 bytes), checked, as seconds since 1970 (before the zone), read
// a word at a time.
bool ReadMinute(const char* p, int64_t& seconds) {
  static constexpr WordShape kDate("DDDD-DD-");
  static constexpr WordShape kDayHourMinute("DDTDD:DD");
  uint64_t date, dayHourMinute;
  if (!kDate.Read(p, date) || !kDayHourMinute.Read(p + 8, dayHourMinute)) return false;
  date = Pairs(date);
  dayHourMinute = Pairs(dayHourMinute);
  const int year = Byte(date, 0) * 100 + Byte(date, 2);
  const int month = Byte(date, 5);
  const int day = Byte(dayHourMinute, 0);
  const int hour = Byte(dayHourMinute, 3);
  const int minute = Byte(dayHourMinute, 6);
  static constexpr int kDaysIn[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1) return false;
  if (day > kDaysIn[month - 1] + (month == 2 && IsLeap(year) ? 1 : 0)) return false;
  if (hour > 23 || minute > 59) return false;
  const int64_t days =
      DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  seconds = days * 86400 + hour * 3600 + minute * 60;
  return true;
}

// What follows the minute of a time at least 20 bytes long: ":SS", an optional fraction, then
// "Z" or ±hh:mm, and nothing after.
bool ReadSecondAndZone(std::string_view t, int& second, int32_t& nanos, int32_t& offset) {
  const char* p = t.data();
  if (p[16] != ':' || !TwoDigits(p + 17, second) || second > 59) return false;
  std::size_t pos = 19;
  nanos = 0;
  if (t[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    static constexpr int32_t kToNanos[] = {1000000000, 100000000, 10000000, 1000000, 100000,
                                           10000,      1000,      100,      10,      1};
    std::size_t kept = 0;  // digits beyond nanoseconds are dropped
    while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') {
      if (kept < 9) {
        nanos = nanos * 10 + (t[pos] - '0');
        ++kept;
      }
      ++pos;
    }
    if (pos == start) return false;
    nanos *= kToNanos[kept];
  }
  if (pos >= t.size()) return false;
  offset = 0;
  if (t[pos] == 'Z') {
    ++pos;
  } else if (t[pos] == '+' || t[pos] == '-') {
    int oh, om;
    if (pos + 6 > t.size() || !TwoDigits(p + pos + 1, oh) || t[pos + 3] != ':' ||
        !TwoDigits(p + pos + 4, om) || oh > 23 || om > 59) {
      return false;
    }
    offset = (oh * 3600 + om * 60) * (t[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return false;
  }
  return pos == t.size();
}

}  // namespace

bool ParseRfc3339(std::string_view t, Timestamp& out) { return Rfc3339Reader().Parse(t, out); }

bool Rfc3339Reader::Parse(std::string_view t, Timestamp& out) {
  // 2006-01-02T15:04:05 and at least one byte of zone
  if (t.size() < 20) return false;
  using support::bytes_detail::RawWord;
  const uint64_t head[2] = {RawWord(t.data()), RawWord(t.data() + 8)};
  const bool sameMinute =
      knowMinute && ((head[0] ^ minuteText[0]) | (head[1] ^ minuteText[1])) == 0;
  // The last time again: its first and last sixteen bytes cover all of it.
  if (sameMinute && t.size() == lastSize &&
      ((RawWord(t.data() + t.size() - 16) ^ lastTail[0]) |
       (RawWord(t.data() + t.size() - 8) ^ lastTail[1])) == 0) {
    out = last;
    return true;
  }
  lastSize = 0;
  int64_t minute = minuteSeconds;
  if (!sameMinute) {
    if (!ReadMinute(t.data(), minute)) return false;
    knowMinute = true;
    minuteText[0] = head[0];
    minuteText[1] = head[1];
    minuteSeconds = minute;
  }
  int second;
  int32_t nanos, offset;
  if (!ReadSecondAndZone(t, second, nanos, offset)) return false;
  out.UnixSeconds = minute + second - offset;
  out.Nanos = nanos;
  out.OffsetSeconds = offset;
  if (t.size() <= 32) {
    lastSize = t.size();
    lastTail[0] = RawWord(t.data() + t.size() - 16);
    lastTail[1] = RawWord(t.data() + t.size() - 8);
    last = out;
  }
  return true;
}

namespace {

// The decoder proper: a handler of Boost.JSON's event parser that builds the message's records
// as the events arrive, without a document tree. It follows the rules of the tree reader above
// event by event: keys in document order, the first wrong type is the error, unknown keys (and
// everything under them) are skipped. Two keys of one object that name the same field are the
// one case where the order of events and the tree differ (a tree keeps the last value at the
// first key's place); the handler then only counts, and the body is decoded again as a tree.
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
  }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }

  bool on_object_begin(error_code& ec) {
    switch (Target()) {
      case Field::kMessage:
        return Push(Frame::kMessage);
      case Field::kHeader:
        return Push(Frame::kHeader);
      case Field::kDeviceElement:
        return AddElement(Field::kDeviceElement, ec) && Push(Frame::kDevice);
      case Field::kPropertyElement:
        return AddElement(Field::kPropertyElement, ec) && Push(Frame::kProperty);
      case Field::kNone:
        return Push(Frame::kSkip);
      default:
        WrongType("object");
        return Push(Frame::kSkip);
    }
  }

  bool on_object_end(std::size_t, error_code&) { return Pop(); }

  bool on_array_begin(error_code&) {
    switch (Target()) {
      case Field::kDevices:
        if (Building()) built.Device.clear();
        return Push(Frame::kDeviceList);
      case Field::kProperties:
        if (Building()) built.Device.back().DeviceProperty.clear();
        return Push(Frame::kPropertyList);
      case Field::kNone:
        return Push(Frame::kSkip);
      default:
        WrongType("array");
        return Push(Frame::kSkip);
    }
  }

  bool on_array_end(std::size_t, error_code&) { return Pop(); }

  bool on_key_part(string_view part, std::size_t, error_code&) {
    if (Top() != Frame::kSkip) pendingText.append(part.data(), part.size());
    return true;
  }

  // on_key and on_string run for nearly every token of a body: inlined into the parser, they
  // save a call with its register saves per token (a tenth of the decoder's instructions).
  [[gnu::always_inline]] bool on_key(string_view part, std::size_t n, error_code&) {
    if (Top() == Frame::kSkip) return true;
    const std::string_view key = Whole(part, n);
    keyField = MatchKey(Top(), key);
    pendingText.clear();
    if (keyField != Field::kNone) {
      const auto bit = static_cast<uint32_t>(1u << static_cast<unsigned>(keyField));
      if (seenFields.back() & bit) {
        repeated = true;  // the tree reader decodes this body
        mode = Mode::kCounting;
      }
      seenFields.back() |= bit;
    }
    return true;
  }

  bool on_string_part(string_view part, std::size_t, error_code&) {
    if (mode == Mode::kBuilding && IsText(Target())) pendingText.append(part.data(), part.size());
    return true;
  }

  [[gnu::always_inline]] bool on_string(string_view part, std::size_t n, error_code&) {
    const Field target = Target();
    if (target == Field::kNone) return true;
    if (!IsText(target)) return WrongType("string");
    if (!Building()) return true;
    const std::string_view text = Whole(part, n);
    switch (target) {
      case Field::kDeviceIdentification:
        built.Device.back().DeviceIdentification = built.Texts.Keep(text);
        break;
      case Field::kPropertyName:
        Property().PropertyName = built.Texts.Keep(text);
        break;
      case Field::kPropertyValue:
        Property().PropertyValue = built.Texts.Keep(text);
        break;
      case Field::kRollingStockNumber:
        built.VRKHeader.RollingStockNumber = built.Texts.Keep(text);
        break;
      case Field::kTimeOfMeasurement:
        if (!ParseTime("timeOfMeasurement", text, Property().TimeOfMeasurement)) return true;
        break;
      case Field::kTimeOfGeneration:
        if (!ParseTime("timeOfGeneration", text, built.VRKHeader.TimeOfGeneration)) return true;
        break;
      default:
        break;
    }
    pendingText.clear();
    return true;
  }

  bool on_number_part(string_view, error_code&) { return true; }
  bool on_int64(int64_t, string_view, error_code&) { return Scalar("number"); }
  bool on_uint64(uint64_t, string_view, error_code&) { return Scalar("number"); }
  bool on_double(double, string_view, error_code&) { return Scalar("number"); }

  bool on_bool(bool value, error_code&) {
    const Field target = Target();
    if (target == Field::kDeviceIsAvailable || target == Field::kPropertyIsAvailable) {
      if (!Building()) return true;
      if (target == Field::kDeviceIsAvailable) {
        built.Device.back().DeviceIsAvailable = value;
      } else {
        Property().PropertyIsAvailable = value;
      }
      return true;
    }
    return Scalar("boolean");
  }

  // null leaves every field as it is; a null list element is an empty record.
  bool on_null(error_code& ec) {
    const Field target = Target();
    if (target == Field::kDeviceElement || target == Field::kPropertyElement) {
      return AddElement(target, ec);
    }
    return true;
  }

  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

  DeviceStatusMessage& message() { return built; }
  const support::Error& error() const { return failure; }
  bool repeated_field() const { return repeated; }
  const support::Error& too_large() const { return limitError; }

 private:
  enum class Frame : uint8_t {
    kRoot,
    kMessage,
    kHeader,
    kDeviceList,
    kDevice,
    kPropertyList,
    kProperty,
    kSkip
  };
  // What the next value is decoded into.
  enum class Field : uint8_t {
    kNone,  // an unknown key: skipped
    kMessage,
    kDevices,
    kHeader,
    kDeviceElement,
    kProperties,
    kDeviceIdentification,
    kDeviceIsAvailable,
    kPropertyElement,
    kPropertyName,
    kPropertyValue,
    kPropertyIsAvailable,
    kTimeOfMeasurement,
    kRollingStockNumber,
    kTimeOfGeneration,
  };
  // kBuilding: records are built. kCounting: a value had the wrong type or a field was repeated;
  // only the structure is followed, to count the list elements (for the limits) and to see a
  // repeated field (whose later value may replace the wrong one).
  enum class Mode : uint8_t { kBuilding, kCounting };

  static bool IsText(Field f) {
    return f == Field::kDeviceIdentification || f == Field::kPropertyName ||
           f == Field::kPropertyValue || f == Field::kRollingStockNumber ||
           f == Field::kTimeOfMeasurement || f == Field::kTimeOfGeneration;
  }

  // The fields an object of each kind holds, in the order they are tried.
  struct Named {
    std::string_view name;
    Field field;
  };
  static constexpr Named kMessageFields[] = {{"Device", Field::kDevices},
                                             {"VRK-Header", Field::kHeader}};
  static constexpr Named kDeviceFields[] = {{"DeviceProperty", Field::kProperties},
                                            {"deviceIdentification", Field::kDeviceIdentification},
                                            {"deviceIsAvailable", Field::kDeviceIsAvailable}};
  static constexpr Named kPropertyFields[] = {{"propertyName", Field::kPropertyName},
                                              {"propertyValue", Field::kPropertyValue},
                                              {"propertyIsAvailable", Field::kPropertyIsAvailable},
                                              {"timeOfMeasurement", Field::kTimeOfMeasurement}};
  static constexpr Named kHeaderFields[] = {{"rollingStockNumber", Field::kRollingStockNumber},
                                            {"timeOfGeneration", Field::kTimeOfGeneration}};

  // For each key length, the one field of the object whose name has that length, or -1.
  static constexpr std::size_t kLongestName = 31;
  using ByLength = std::array<int8_t, kLongestName + 1>;
  static constexpr ByLength IndexByLength(std::span<const Named> fields) {
    ByLength index{};
    index.fill(-1);
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const std::size_t length = fields[i].name.size();
      // Two names of one length would need the loop over all names again.
      if (length > kLongestName || index[length] != -1)
        throw "two field names of one object have the same length";
      index[length] = static_cast<int8_t>(i);
    }
    return index;
  }
  struct Fields {
    std::span<const Named> named;
    const ByLength* byLength = nullptr;
  };
  static Fields FieldsOf(Frame frame) {
    static constexpr ByLength kMessageByLength = IndexByLength(kMessageFields);
    static constexpr ByLength kDeviceByLength = IndexByLength(kDeviceFields);
    static constexpr ByLength kPropertyByLength = IndexByLength(kPropertyFields);
    static constexpr ByLength kHeaderByLength = IndexByLength(kHeaderFields);
    switch (frame) {
      case Frame::kMessage:
        return {kMessageFields, &kMessageByLength};
      case Frame::kDevice:
        return {kDeviceFields, &kDeviceByLength};
      case Frame::kProperty:
        return {kPropertyFields, &kPropertyByLength};
      case Frame::kHeader:
        return {kHeaderFields, &kHeaderByLength};
      default:
        return {};
    }
  }

  // An exact match wins over a letter-case-blind one. No two field names of one object are equal
  // blind to case, so trying the exact name first gives the same field as trying each name
  // exactly and then blind to case, and the common exact key never reaches the slower fold. The
  // names of one object differ in length, so the key's length picks the one it may equal.
  static Field MatchKey(Frame frame, std::string_view key) {
    const Fields fields = FieldsOf(frame);
    if (fields.byLength != nullptr && key.size() <= kLongestName) {
      const int i = (*fields.byLength)[key.size()];
      if (i >= 0 && support::SameText(key, fields.named[static_cast<std::size_t>(i)].name)) {
        return fields.named[static_cast<std::size_t>(i)].field;
      }
    }
    for (const Named& named : fields.named) {
      if (FoldEquals(key, named.name)) return named.field;
    }
    return Field::kNone;
  }

  static const char* FieldName(Field f) {
    switch (f) {
      case Field::kMessage:
        return "message";
      case Field::kDevices:
      case Field::kDeviceElement:
        return "Device";
      case Field::kHeader:
        return "VRK-Header";
      case Field::kProperties:
      case Field::kPropertyElement:
        return "DeviceProperty";
      case Field::kDeviceIdentification:
        return "deviceIdentification";
      case Field::kDeviceIsAvailable:
        return "deviceIsAvailable";
      case Field::kPropertyName:
        return "propertyName";
      case Field::kPropertyValue:
        return "propertyValue";
      case Field::kPropertyIsAvailable:
        return "propertyIsAvailable";
      case Field::kTimeOfMeasurement:
        return "timeOfMeasurement";
      case Field::kRollingStockNumber:
        return "rollingStockNumber";
      case Field::kTimeOfGeneration:
        return "timeOfGeneration";
      case Field::kNone:
        break;
    }
    return "";
  }

  static const char* Expected(Field f) {
    switch (f) {
      case Field::kMessage:
      case Field::kHeader:
      case Field::kDeviceElement:
      case Field::kPropertyElement:
        return "object";
      case Field::kDevices:
      case Field::kProperties:
        return "array";
      case Field::kDeviceIsAvailable:
      case Field::kPropertyIsAvailable:
        return "boolean";
      case Field::kTimeOfMeasurement:
      case Field::kTimeOfGeneration:
        return "string holding an RFC 3339 time";
      default:
        return "string";
    }
  }

  Frame Top() const { return frames.back(); }

  Field Target() const {
    switch (Top()) {
      case Frame::kRoot:
        return Field::kMessage;
      case Frame::kDeviceList:
        return Field::kDeviceElement;
      case Frame::kPropertyList:
        return Field::kPropertyElement;
      case Frame::kSkip:
        return Field::kNone;
      default:
        return keyField;
    }
  }

  bool Building() const { return mode == Mode::kBuilding; }

  ReceivedDeviceProperty& Property() { return built.Device.back().DeviceProperty.back(); }

  // The whole text of a key or string whose earlier parts were collected in pendingText.
  std::string_view Whole(string_view last, std::size_t n) {
    if (n == last.size()) return {last.data(), last.size()};
    pendingText.append(last.data(), last.size());
    return pendingText;
  }

  bool Push(Frame frame) {
    frames.push_back(frame);
    seenFields.push_back(0);
    return true;
  }

  bool Pop() {
    frames.pop_back();
    seenFields.pop_back();
    return true;
  }

  // A number or boolean: an error where a field is expected, skipped elsewhere.
  bool Scalar(const char* kind) {
    if (Target() == Field::kNone) return true;
    return WrongType(kind);
  }

  bool WrongType(const char* kind) {
    if (mode == Mode::kBuilding) {
      const Field target = Target();
      failure = support::Error::Format("cannot decode JSON {} into \"{}\": expected {}", kind,
                                       FieldName(target), Expected(target));
      mode = Mode::kCounting;
    }
    return true;
  }

  bool ParseTime(const char* field, std::string_view text, Timestamp& out) {
    if (times.Parse(text, out)) return true;
    failure =
        support::Error::Format("cannot decode \"{}\": {:?} is not an RFC 3339 time", field, text);
    mode = Mode::kCounting;
    pendingText.clear();
    return false;
  }

  // A new element of the device list or of a property list: counted against its limit (false,
  // and the parse stopped, beyond it) and, while building, appended as an empty record.
  bool AddElement(Field element, error_code& ec) {
    const bool device = element == Field::kDeviceElement;
    std::size_t& count = device ? deviceCount : propertyCount;
    const std::size_t limit = device ? limits.MaxDevices : limits.MaxProperties;
    if (++count > limit) {
      limitError = support::Error::Format("more than {} {} in one message", limit,
                                          device ? "devices" : "properties");
      ec = json::error::array_too_large;
      return false;
    }
    if (!Building()) return true;
    if (device) {
      built.Device.emplace_back();
    } else {
      std::vector<ReceivedDeviceProperty>& properties = built.Device.back().DeviceProperty;
      // Devices of one message tend to report alike: the last list's length is a good first
      // size. It reserves at most as many records as the last list held, so it never more than
      // doubles what the body itself builds.
      if (properties.capacity() == 0 && lastPropertyCount > 1) {
        properties.reserve(lastPropertyCount);
      }
      properties.emplace_back();
      lastPropertyCount = properties.size();
    }
    return true;
  }

  const DecodeLimits limits;
  DeviceStatusMessage built;
  std::vector<Frame> frames{Frame::kRoot};
  std::vector<uint32_t> seenFields{0};  // per open object: the fields whose key came already
  Field keyField = Field::kNone;        // of the last key in the innermost object
  std::string pendingText;              // earlier parts of a key or string split by the parser
  Mode mode = Mode::kBuilding;
  bool repeated = false;
  std::size_t deviceCount = 0;
  std::size_t propertyCount = 0;
  std::size_t lastPropertyCount = 0;  // the length of the last property list
  Rfc3339Reader times;                // the times of a message mostly share their minute
  support::Error failure;
  support::Error limitError;
};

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

}  // namespace

// The tree reader: for bodies that repeat a field within one object.
support::Result<DeviceStatusMessage> DecodeAsTree(std::string_view body) {
  // The whole document lives in one arena that is freed at once at the end.
  unsigned char arena[16384];
  json::monotonic_resource resource(arena, sizeof(arena));
  unsigned char parser_stack[1024];
  json::stream_parser parser(json::storage_ptr(), ParseOptions(), parser_stack,
                             sizeof(parser_stack));
  parser.reset(&resource);

  boost::system::error_code ec;
  parser.write_some(body.data(), body.size(), ec);  // stops after the first complete value
  if (!ec && !parser.done()) parser.finish(ec);
  if (ec) return SyntaxError(body, ec);
  const json::value document = parser.release();
  DeviceStatusMessage message;
  message.Texts = TextsFor(body.size());
  support::Error err = ReadMessage(document, message);
  if (!err.ok()) return err;
  return message;
}

namespace {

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
    return out;
  }
  if (ec) {
    out.err = SyntaxError(body, ec);
    return out;
  }
  if (builder.repeated_field()) {
    support::Result<DeviceStatusMessage> tree = DecodeAsTree(body);
    if (tree.ok()) {
      out.message = std::move(tree).value();
    } else {
      out.err = tree.error();
    }
  } else if (!builder.error().ok()) {
    out.err = builder.error();
  } else {
    out.message = std::move(builder.message());
  }
  if (out.err.ok()) out.bytes = DecodedBytes(out.message);
  return out;
}

support::Result<DeviceStatusMessage> DecodeDeviceStatusMessage(std::string_view body) {
  Decoded decoded = DecodeBounded(body, DecodeLimits());
  if (!decoded.err.ok()) return std::move(decoded.err);
  return std::move(decoded.message);
}

}  // namespace device_status
