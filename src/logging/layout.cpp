#include "logging/layout.h"

#include <utility>

#include "support/json_writer.h"
#include "support/utf8.h"

namespace logging {

namespace {

bool IsBareChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

// Inclusive ranges of the non-ASCII code points written as escapes, in ascending order.
constexpr std::pair<char32_t, char32_t> kNonPrintable[] = {
    {0x0080, 0x00A0},     // C1 controls, no-break space
    {0x00AD, 0x00AD},     // soft hyphen
    {0x0600, 0x0605},     // Arabic number signs
    {0x061C, 0x061C},     // Arabic letter mark
    {0x06DD, 0x06DD},     // Arabic end of ayah
    {0x070F, 0x070F},     // Syriac abbreviation mark
    {0x0890, 0x0891},     // Arabic pound/piastre mark above
    {0x08E2, 0x08E2},     // Arabic disputed end of ayah
    {0x1680, 0x1680},     // Ogham space mark
    {0x180E, 0x180E},     // Mongolian vowel separator
    {0x2000, 0x200F},     // spaces, zero width characters, direction marks
    {0x2028, 0x202F},     // line/paragraph separators, embeddings, narrow no-break space
    {0x205F, 0x2064},     // medium mathematical space, word joiner, invisible operators
    {0x2066, 0x206F},     // isolates, deprecated format characters
    {0x3000, 0x3000},     // ideographic space
    {0xE000, 0xF8FF},     // private use
    {0xFDD0, 0xFDEF},     // noncharacters
    {0xFEFF, 0xFEFF},     // byte order mark
    {0xFFF9, 0xFFFB},     // interlinear annotation
    {0x110BD, 0x110BD},   // Kaithi number sign
    {0x110CD, 0x110CD},   // Kaithi number sign above
    {0x13430, 0x1343F},   // Egyptian hieroglyph format controls
    {0x1BCA0, 0x1BCA3},   // shorthand format controls
    {0x1D173, 0x1D17A},   // musical symbol format controls
    {0xE0001, 0xE0001},   // language tag
    {0xE0020, 0xE007F},   // tag characters
    {0xF0000, 0x10FFFF},  // supplementary private use (both planes)
};

bool IsPrintable(char32_t cp) {
  if ((cp & 0xFFFE) == 0xFFFE) return false;  // U+xxFFFE and U+xxFFFF are noncharacters
  for (const auto& [first, last] : kNonPrintable) {
    if (cp < first) return true;
    if (cp <= last) return false;
  }
  return true;
}

constexpr char kHex[] = "0123456789abcdef";

void AppendHex(std::string& out, uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(kHex[(value >> shift) & 0xF]);
}

}  // namespace

void AppendConsoleValue(std::string& out, std::string_view value) {
  bool bare = true;
  for (unsigned char c : value) {
    if (!IsBareChar(c)) {
      bare = false;
      break;
    }
  }
  if (bare) {
    out.append(value);
    return;
  }
  out.push_back('"');
  std::size_t i = 0;
  while (i < value.size()) {
    // A run of printable ASCII that needs no escape goes in as one piece.
    std::size_t end = i;
    while (end < value.size()) {
      const auto b = static_cast<unsigned char>(value[end]);
      if (b < 0x20 || b >= 0x7f || b == '"' || b == '\\') break;
      ++end;
    }
    if (end > i) {
      out.append(value.data() + i, end - i);
      i = end;
      continue;
    }
    const auto c = static_cast<unsigned char>(value[i]);
    if (c >= 0x80) {
      char32_t cp = 0;
      const std::size_t len = support::DecodeUtf8(value, i, &cp);
      if (len == 0) {
        out.append("\\x");
        AppendHex(out, c, 2);
        ++i;
      } else if (!IsPrintable(cp)) {
        if (cp <= 0xFFFF) {
          out.append("\\u");
          AppendHex(out, cp, 4);
        } else {
          out.append("\\U");
          AppendHex(out, cp, 8);
        }
        i += len;
      } else {
        out.append(value.substr(i, len));
        i += len;
      }
      continue;
    }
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
      case '\t':
        out.append("\\t");
        break;
      case '\r':
        out.append("\\r");
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out.append("\\x");
          AppendHex(out, c, 2);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

std::string FormatConsoleLine(std::string_view time, Level level, std::string_view message,
                              const support::Error& error) {
  std::string line;
  line.reserve(48 + time.size() + message.size() + error.message().size());
  line.append("time=");
  AppendConsoleValue(line, time);
  line.append(" level=");
  line.append(LevelName(level));
  if (!message.empty()) {
    line.append(" msg=");
    AppendConsoleValue(line, message);
  }
  // The fields, sorted by name: "error" is the only one.
  if (!error.ok()) {
    line.append(" error=");
    AppendConsoleValue(line, error.message());
  }
  line.push_back('\n');
  return line;
}

std::string FormatJsonLine(std::string_view time, Level level, std::string_view message,
                           const support::Error& error) {
  // The members in the order of their names: "@timestamp", "error", "level", "message".
  std::string line;
  line.reserve(64 + time.size() + message.size() + error.message().size());
  line.append("{\"@timestamp\":");
  support::AppendJsonString(line, time);
  if (!error.ok()) {
    line.append(",\"error\":");
    support::AppendJsonString(line, error.message());
  }
  line.append(",\"level\":");
  support::AppendJsonString(line, LevelName(level));
  line.append(",\"message\":");
  support::AppendJsonString(line, message);
  line.append("}\n");
  return line;
}

}  // namespace logging
