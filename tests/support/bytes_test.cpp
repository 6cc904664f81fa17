#include "support/bytes.h"

#include <gtest/gtest.h>

#include <string>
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

}  // namespace
}  // namespace support
