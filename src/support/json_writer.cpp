/*
 * Writes JSON by appending to a caller's string, so nested pieces need no temporary texts.
 * AppendObject and EncodeStringObject put the braces and commas around members, and names and text
 * values go through AppendJsonString, which does the escaping. Member order comes from the map in
 * the typed case and from a sort in the text-pair case.
 */
#include "support/json_writer.h"

#include <algorithm>
#include <array>

#include "support/utf8.h"

namespace support {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// The bytes that are not copied as they are: control bytes, the quote, the backslash, < > &, and
// every byte of a multi-byte sequence. One table lookup a byte, for the long runs of plain text.
constexpr auto kNeedsCare = [] {
  std::array<bool, 256> care{};
  for (int c = 0; c < 256; ++c) {
    care[c] = c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c >= 0x80;
  }
  return care;
}();

bool NeedsCare(unsigned char c) { return kNeedsCare[c]; }

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t run_start = 0;
  std::size_t i = 0;
  // Bytes from run_start up to i are accepted but not yet written. Each escape first flushes that
  // run, then moves run_start past the input it replaced; forgetting either step would lose or
  // repeat text.
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (!NeedsCare(c)) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      char32_t cp = 0;
      const std::size_t len = DecodeUtf8(s, i, &cp);
      // These two separators are valid UTF-8 of three bytes each, so they need their own case
      // before the one that keeps valid sequences.
      if (len == 3 && (cp == 0x2028 || cp == 0x2029)) {
        out.append(s.data() + run_start, i - run_start);
        out.append(cp == 0x2028 ? "\\u2028" : "\\u2029");
        i += 3;
        run_start = i;
      } else if (len == 0) {
        // Only one byte is skipped, so a valid character right after a broken one is still
        // recognised.
        out.append(s.data() + run_start, i - run_start);
        out.append("\\ufffd");
        i += 1;
        run_start = i;
      } else {
        // A valid sequence just joins the pending run: i moves past it and run_start stays.
        i += len;
      }
      continue;
    }
    out.append(s.data() + run_start, i - run_start);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
        break;
    }
    ++i;
    run_start = i;
  }
  out.append(s.data() + run_start, s.size() - run_start);
  out.push_back('"');
}

void AppendJsonValue(std::string& out, const TypedValue& value) {
  if (const bool* b = std::get_if<bool>(&value)) {
    out.append(*b ? "true" : "false");
  } else if (const int64_t* n = std::get_if<int64_t>(&value)) {
    out.append(std::to_string(*n));
  } else {
    AppendJsonString(out, std::get<std::string>(value));
  }
}

std::string TypedValueText(const TypedValue& value) {
  if (const bool* b = std::get_if<bool>(&value)) return *b ? "true" : "false";
  if (const int64_t* n = std::get_if<int64_t>(&value)) return std::to_string(*n);
  return std::get<std::string>(value);
}

void AppendObject(std::string& out, const TypedObject& members) {
  out.push_back('{');
  bool first = true;
  for (const auto& [name, value] : members) {
    if (!first) out.push_back(',');
    first = false;
    AppendJsonString(out, name);
    out.push_back(':');
    AppendJsonValue(out, value);
  }
  out.push_back('}');
}

std::string EncodeObject(const TypedObject& members) {
  std::string out;
  // A starting guess of 32 bytes a member plus the two braces; longer content simply makes the
  // string grow.
  out.reserve(members.size() * 32 + 2);
  AppendObject(out, members);
  return out;
}

// The vector is a copy, so sorting leaves the caller's order alone, but the views must stay valid
// during the call. Members with equal names are all written, in no guaranteed order.
std::string EncodeStringObject(std::vector<std::pair<std::string_view, std::string_view>> members) {
  std::sort(members.begin(), members.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  out.push_back('{');
  bool first = true;
  for (const auto& [name, value] : members) {
    if (!first) out.push_back(',');
    first = false;
    AppendJsonString(out, name);
    out.push_back(':');
    AppendJsonString(out, value);
  }
  out.push_back('}');
  return out;
}

}  // namespace support
