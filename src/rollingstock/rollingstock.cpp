#include "rollingstock/rollingstock.h"

#include <locale.h>
#include <wctype.h>

#include <cstdlib>
#include <optional>
#include <string_view>

#include "logging/logging.h"
#include "support/decimal.h"
#include "support/startup_stop.h"

namespace rollingstock {

namespace {

std::optional<std::string> Lookup(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when it is not valid.
std::size_t Decode(std::string_view s, std::size_t i, char32_t* cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) {
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  }
  if (b0 >= 0xC2 && b0 <= 0xDF && cont(1)) {
    *cp = ((b0 & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF && cont(1) && cont(2)) {
    *cp = ((b0 & 0x0Fu) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6) |
          (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
    if (*cp < 0x800 || (*cp >= 0xD800 && *cp <= 0xDFFF)) return 0;
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    *cp = ((b0 & 0x07u) << 18) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 12) |
          ((static_cast<unsigned char>(s[i + 2]) & 0x3Fu) << 6) |
          (static_cast<unsigned char>(s[i + 3]) & 0x3Fu);
    if (*cp < 0x10000 || *cp > 0x10FFFF) return 0;
    return 4;
  }
  return 0;
}

void Encode(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

std::string ToUpper(const std::string& text) {
  // A private UTF-8 locale object: the process-wide locale stays untouched.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : static_cast<char>(c));
      ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t len = Decode(text, i, &cp);
    if (len == 0 || utf8 == static_cast<locale_t>(0)) {
      out.append(text, i, len == 0 ? 1 : len);
      i += len == 0 ? 1 : len;
      continue;
    }
    Encode(static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), utf8)), out);
    i += len;
  }
  return out;
}

std::string GetRollingStockTrainType() {
  auto value = Lookup("ZUMI_RSU_VRK_TYPE");
  if (!value) logging::Fatal("no ZUMI_RSU_VRK_TYPE defined");
  return ToUpper(*value);
}

std::string GetRollingStockTrainSubType() {
  auto value = Lookup("ZUMI_RSU_VRK_SUBTYPE");
  if (!value) logging::Fatal("no ZUMI_RSU_VRK_SUBTYPE defined");
  return ToUpper(*value);
}

std::string GetRollingStockNumber() {
  auto value = Lookup("ZUMI_RSU_NR");
  if (!value) support::StartupStop("No ZUMI_RSU_NR defined");
  return *value;
}

bool IsFiveCarSubType(const std::string& subType) {
  const std::size_t cut = subType.rfind('_');
  const std::string_view last = cut == std::string::npos
                                    ? std::string_view(subType)
                                    : std::string_view(subType).substr(cut + 1);
  auto [number, err] = support::ParseInt64(last);
  return !err && number == 5;
}

bool rsuIs5Car() { return IsFiveCarSubType(GetRollingStockTrainSubType()); }

}  // namespace rollingstock
