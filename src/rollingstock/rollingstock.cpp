/*
 * Builds the unit's Identity from environment variables and tests a subtype text for the five-car
 * form. ReadIdentity fetches each variable through Lookup and passes the two type values through
 * ToUpper, leaving the number as it was set. IsFiveCarSubType works on the text it is given and
 * does not read the environment.
 */
#include "rollingstock/rollingstock.h"

#include <locale.h>
#include <wctype.h>

#include <cstdlib>
#include <optional>
#include <string_view>

#include "support/decimal.h"
#include "support/utf8.h"

namespace rollingstock {

namespace {

std::optional<std::string> Lookup(const char* name) {
  // getenv is safe here: it runs once at start-up, and the process never changes its
  // environment.
  const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe)
  // A variable set to an empty text yields an empty string, not nullopt.
  if (value == nullptr) return std::nullopt;
  return std::string(value);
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
    const std::size_t len = support::DecodeUtf8(text, i, &cp);
    // An undecodable byte is copied alone and decoding resumes at the next one. Without the
    // locale, valid non-ASCII characters are copied whole, while ASCII letters are still
    // upper-cased above.
    if (len == 0 || utf8 == static_cast<locale_t>(0)) {
      out.append(text, i, len == 0 ? 1 : len);
      i += len == 0 ? 1 : len;
      continue;
    }
    support::AppendUtf8(out, static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), utf8)));
    i += len;
  }
  return out;
}

Identity ReadIdentity() {
  Identity identity;
  identity.trainType = Lookup("ZUMI_RSU_VRK_TYPE");
  if (identity.trainType) identity.trainType = ToUpper(*identity.trainType);
  identity.trainSubType = Lookup("ZUMI_RSU_VRK_SUBTYPE");
  if (identity.trainSubType) identity.trainSubType = ToUpper(*identity.trainSubType);
  identity.number = Lookup("ZUMI_RSU_NR");
  return identity;
}

bool IsFiveCarSubType(const std::string& subType) {
  // "A_B_5" leaves "5"; "05" and "+5" also read as 5. A trailing "_" leaves an empty piece, which
  // fails to parse and gives false.
  const std::size_t cut = subType.rfind('_');
  const std::string_view last = cut == std::string::npos
                                    ? std::string_view(subType)
                                    : std::string_view(subType).substr(cut + 1);
  const support::Result<int64_t> number = support::ParseInt64(last);
  return number.ok() && number.value() == 5;
}

}  // namespace rollingstock
