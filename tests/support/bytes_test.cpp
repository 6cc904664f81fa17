#include "support/bytes.h"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace support {
namespace {

using namespace std::string_literals;

// Texts that differ in the first, a middle and the last byte of a word, in a partial word, only
// in length, in bytes above 0x7f (which order as unsigned) and in embedded zero bytes.
const std::vector<std::string> kTexts = {
    ""s,
    "a"s,
    "b"s,
    "ab"s,
    "PortDrop"s,
    "PortDrops"s,
    "PortDrops.1"s,
    "PortDrops.2"s,
    "PortDrops.10"s,
    "PortRxDrops.1"s,
    "PortCRCAlignment.1"s,
    "PortCRCAlignment.1x"s,
    "PortCRCAlignment.2"s,
    "COCE_IGES2H2"s,
    "COCE_IGES2H3"s,
    "\x80"s,
    "\x7f"s,
    "a\xff"s,
    "a\x01"s,
    "a\0b"s,
    "a\0c"s,
    "a\0"s,
    "12345678"s,
    "12345679"s,
    "123456789"s,
    "1234567812345678"s,
    "1234567812345679"s,
    "12345678X2345678"s,
    "123X5678123456781"s,
    "12345678123456781"s,
};

TEST(BytesTest, OrderAndEqualityAgreeWithStdString) {
  for (const std::string& a : kTexts) {
    for (const std::string& b : kTexts) {
      EXPECT_EQ(BytesLess(a, b), a < b) << '"' << a << "\" < \"" << b << '"';
      EXPECT_EQ(SameText(a, b), a == b) << '"' << a << "\" == \"" << b << '"';
      EXPECT_EQ(StartsWith(a, b), a.starts_with(b)) << '"' << a << "\" starts with \"" << b << '"';
    }
  }
}

// A fault that drops bytes from the hash (the tail of a name, a partial word) makes names that
// differ only there collide: every text of the table hashes apart.
TEST(BytesTest, HashTextTellsTheTextsApart) {
  std::set<std::size_t> hashes;
  for (const std::string& text : kTexts) hashes.insert(HashText(text));
  EXPECT_EQ(hashes.size(), kTexts.size());
}

// The matcher finds what a plain starts_with over the prefixes finds, for prefixes that share
// bytes after their first eight and names around each prefix (shorter, longer, one byte off).
TEST(BytesTest, PrefixMatcherAgreesWithStartsWith) {
  constexpr std::array<std::string_view, 3> kPrefixes = {"PortRxDrops.", "PortTxDrops.",
                                                         "CpuLoad1"};
  static_assert(DifferInFirstEightBytes(kPrefixes));
  static_assert(!DifferInFirstEightBytes(std::array<std::string_view, 2>{"PortRxDr", "PortRxDrX"}));
  static_assert(!DifferInFirstEightBytes(std::array<std::string_view, 1>{"Port"}));
  const PrefixMatcher<3> matcher(kPrefixes);
  std::vector<std::string> names(kTexts.begin(), kTexts.end());
  for (const std::string_view prefix : kPrefixes) {
    const std::string p(prefix);
    names.insert(names.end(),
                 {p, p + "1", p.substr(0, p.size() - 1), p.substr(0, 8),
                  p.substr(0, 7) + "X" + p.substr(8), p.substr(0, p.size() - 1) + "X1", "x" + p});
  }
  for (const std::string& name : names) {
    int expected = -1;
    for (std::size_t i = 0; i < kPrefixes.size(); ++i) {
      if (name.starts_with(kPrefixes[i])) expected = static_cast<int>(i);
    }
    EXPECT_EQ(matcher.Find(name), expected) << '"' << name << '"';
  }
}

}  // namespace
}  // namespace support
