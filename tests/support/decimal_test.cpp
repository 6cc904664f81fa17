/*
 * Checks reading decimal text as int64_t and an addition that wraps instead of overflowing.
 * ParseInt64 returns a Result: good texts are compared by value, bad ones by the exact message,
 * which tells wrong syntax from a value out of range.
 */
#include "support/decimal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "expect_ok.h"

namespace support {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Leading zeros do not count towards the size: "0009223372036854775807" has 22 digits and still
// fits.
TEST(ParseInt64Test, AcceptsSignsLeadingZerosAndTheWholeRange) {
  struct Case {
    const char* text;
    int64_t value;
  } cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+5", 5},
      {"-5", -5},
      {"05", 5},
      {"+0042", 42},
      {"9223372036854775807", kMax},
      {"+9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"0009223372036854775807", kMax},
      {"-0009223372036854775808", kMin},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(ParseInt64(c.text), IsOkAndHolds(c.value)) << c.text;
  }
}

// Syntax goes before range: "99999999999999999999x" is too large long before its x, yet it is
// reported as invalid syntax, so the rest of the text must still be looked at after an overflow.
// 18446744073709551616 is 2^64, which would come out as 0 in a 64-bit sum that wraps unnoticed.
// The last case gives its lengths, 2 and 28, because a zero byte would otherwise end the literal.
TEST(ParseInt64Test, RejectsWithAnErrorQuotingTheText) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"9223372036854775808", R"(parsing "9223372036854775808": value out of range)"},
      {"-9223372036854775809", R"(parsing "-9223372036854775809": value out of range)"},
      {"18446744073709551616", R"(parsing "18446744073709551616": value out of range)"},
      {"", R"(parsing "": invalid syntax)"},
      {"+", R"(parsing "+": invalid syntax)"},
      {"-", R"(parsing "-": invalid syntax)"},
      {" 5", R"(parsing " 5": invalid syntax)"},
      {"5 ", R"(parsing "5 ": invalid syntax)"},
      {"5.0", R"(parsing "5.0": invalid syntax)"},
      {"0x5", R"(parsing "0x5": invalid syntax)"},
      {"1_000", R"(parsing "1_000": invalid syntax)"},
      {"--5", R"(parsing "--5": invalid syntax)"},
      {"+-5", R"(parsing "+-5": invalid syntax)"},
      {"99999999999999999999x", R"(parsing "99999999999999999999x": invalid syntax)"},
      {std::string("5\0", 2), std::string("parsing \"5\0\": invalid syntax", 28)},
  };
  for (const auto& c : cases) {
    const Result<int64_t> parsed = ParseInt64(c.text);
    EXPECT_FALSE(parsed.ok()) << c.text;
    EXPECT_EQ(parsed.error().message(), c.error) << c.text;
  }
}

TEST(WrappingAddTest, WrapsAroundAtTheLimits) {
  // With a plain + on int64_t this sum would be undefined behaviour.
  EXPECT_EQ(WrappingAdd(kMax, 1), kMin);
  EXPECT_EQ(WrappingAdd(kMin, -1), kMax);
  // Twice 2^63 - 1 is 2^64 - 2, which is -2 modulo 2^64.
  EXPECT_EQ(WrappingAdd(kMax, kMax), -2);
  EXPECT_EQ(WrappingAdd(5, -7), -2);
}

}  // namespace
}  // namespace support
