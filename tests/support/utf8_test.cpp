#include "support/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace support {
namespace {

// Each text is one sequence: valid ones decode to their code point, encode back to the same
// bytes and hold no invalid byte; invalid ones decode to nothing and are invalid from byte 0.
TEST(Utf8Test, DecodesEncodesAndFindsInvalidBytes) {
  struct Case {
    std::string bytes;
    std::size_t length;  // 0: invalid
    char32_t cp;
  };
  const Case cases[] = {
      {std::string(1, '\0'), 1, 0},
      {"A", 1, U'A'},
      {"\x7f", 1, 0x7F},
      {"\xc2\x80", 2, 0x80},
      {"\xc3\xa9", 2, 0xE9},
      {"\xdf\xbf", 2, 0x7FF},
      {"\xe0\xa0\x80", 3, 0x800},
      {"\xe2\x82\xac", 3, 0x20AC},
      {"\xed\x9f\xbf", 3, 0xD7FF},
      {"\xee\x80\x80", 3, 0xE000},
      {"\xef\xbf\xbf", 3, 0xFFFF},
      {"\xf0\x90\x80\x80", 4, 0x10000},
      {"\xf0\x9f\x98\x80", 4, 0x1F600},
      {"\xf4\x8f\xbf\xbf", 4, 0x10FFFF},
      {"\x80", 0, 0},              // continuation without lead
      {"\xbf", 0, 0},              // continuation without lead
      {"\xc0\x80", 0, 0},          // overlong NUL
      {"\xc1\xbf", 0, 0},          // overlong 2-byte
      {"\xe0\x9f\xbf", 0, 0},      // overlong 3-byte
      {"\xf0\x8f\xbf\xbf", 0, 0},  // overlong 4-byte
      {"\xed\xa0\x80", 0, 0},      // surrogate
      {"\xed\xbf\xbf", 0, 0},      // surrogate
      {"\xf4\x90\x80\x80", 0, 0},  // beyond U+10FFFF
      {"\xf5\x80\x80\x80", 0, 0},  // lead byte never valid
      {"\xff", 0, 0},              // byte never valid
      {"\xc3", 0, 0},              // truncated 2-byte
      {"\xe2\x82", 0, 0},          // truncated 3-byte
      {"\xf0\x9f\x98", 0, 0},      // truncated 4-byte
      {"\xc3(", 0, 0},             // bad continuation
      {"\xe2\x28\xa1", 0, 0},      // bad first continuation of 3
      {"\xf0\x9f\x98\x28", 0, 0},  // bad last continuation of 4
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    char32_t cp = 0xFFFFFFFF;
    EXPECT_EQ(DecodeUtf8(c.bytes, 0, &cp), c.length);
    if (c.length == 0) {
      EXPECT_EQ(cp, 0xFFFFFFFF) << "left untouched";
      EXPECT_EQ(FindInvalidUtf8(c.bytes), 0u);
      EXPECT_EQ(FindInvalidUtf8("ok" + c.bytes + "ok"), 2u);
    } else {
      EXPECT_EQ(cp, c.cp);
      EXPECT_EQ(FindInvalidUtf8(c.bytes + "ok" + c.bytes), std::string::npos);
      std::string out = "x";
      AppendUtf8(out, c.cp);
      EXPECT_EQ(out, "x" + c.bytes);
    }
  }
  EXPECT_EQ(FindInvalidUtf8(""), std::string::npos);
  char32_t cp = 0;
  EXPECT_EQ(DecodeUtf8("a\xc3\xa9", 1, &cp), 2u) << "decodes at the given index";
  EXPECT_EQ(cp, 0xE9u);
}

}  // namespace
}  // namespace support
