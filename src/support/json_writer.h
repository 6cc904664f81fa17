#pragma once
// The one JSON writer of the service (HAL message bodies, JSON log lines, HTTP answers).
// Compact output, members sorted byte-wise by name, and a fixed string escaping:
//   "  \  -> \" \\          newline, CR, tab -> \n \r \t
//   other bytes below 0x20 -> \u00XX (lower-case hex)
//   < > &                  -> \u003c \u003e \u0026
//   U+2028 U+2029          -> \u2028 \u2029
//   each byte that is not part of a valid UTF-8 sequence -> \ufffd
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "support/bytes.h"

namespace support {

// A typed value of the HAL output: a boolean, a signed 64-bit integer or a text.
using TypedValue = std::variant<bool, int64_t, std::string>;

// Appends s as a JSON string (with its quotes) to out.
void AppendJsonString(std::string& out, std::string_view s);

// Appends a typed value: true/false, decimal digits, or a JSON string.
void AppendJsonValue(std::string& out, const TypedValue& value);

// The plain text form of a typed value: true/false, the decimal digits, or the text itself.
std::string TypedValueText(const TypedValue& value);

// The members of an object by name, ordered byte-wise: the order the body must have.
using TypedObject = std::map<std::string, TypedValue, ByteLess>;

// Encodes an object whose members are the map's entries, in the map's order.
std::string EncodeObject(const TypedObject& members);
void AppendObject(std::string& out, const TypedObject& members);

// Encodes an object of text members; the members are sorted byte-wise by name first.
std::string EncodeStringObject(std::vector<std::pair<std::string_view, std::string_view>> members);

}  // namespace support
