/*
 * Pins down the text ParseDuration accepts and the exact message it gives for each refusal. One
 * table pairs text with a nanosecond count, the other pairs text with an error message. Both loops
 * use non-fatal expectations and print the input, so one run reports each failing row. Messages
 * are compared in full, so rewording one in the parser means editing its rows here.
 */
#include "config/duration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "../support/expect_ok.h"

namespace config {
namespace {

using namespace std::chrono_literals;

TEST(ParseDuration, Valid) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // The negative range reaches one further than the positive, so 9223372036854775808ns passes with
  // a minus sign and is refused without it. Building the positive value in int64_t and negating it
  // afterwards would overflow on the kMin rows.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // Excess fraction digits are dropped, not rounded: 1.0000000019s gives 1000000001ns.
  const std::vector<std::pair<std::string, std::chrono::nanoseconds>> rows = {
      {"0", 0ns},
      {"+0", 0ns},
      {"-0", 0ns},
      {"0s", 0ns},
      {"5ns", 5ns},
      {"7us", 7us},
      {"7\u00b5s", 7us},  // micro sign
      {"7\u03bcs", 7us},  // Greek small mu
      {"500ms", 500ms},
      {"30s", 30s},
      {"1m30s", 90s},
      {"1.5h", 5400s},
      {"-1.5h", -5400s},
      {"+2m", 120s},
      {".5s", 500ms},
      {"5.s", 5s},
      {"1h1m1s1ms1us1ns", 3661001001001ns},
      {"0.1s", 100ms},
      {"0.333333333333333333333s", 333333333ns},  // fraction beyond ns resolution is cut off
      {"1.0000000019s", 1000000001ns},
      {"2562047h47m16.854775807s", std::chrono::nanoseconds{kMax}},
      {"-2562047h47m16.854775808s", std::chrono::nanoseconds{kMin}},
      {"9223372036854775807ns", std::chrono::nanoseconds{kMax}},
      {"-9223372036854775808ns", std::chrono::nanoseconds{kMin}},
  };
  for (const auto& [text, want] : rows) {
    EXPECT_THAT(ParseDuration(text), support::IsOkAndHolds(want)) << text;
  }
}

TEST(ParseDuration, Invalid) {
  // A unit runs on to the next digit, hence "s-" from 1s-2s. A single 0 may omit its unit, but 00
  // may not. The running sum needs a range check too: 2000000h is 7.2e18 ns and fits, while two of
  // them make 1.44e19, above the limit of about 9.22e18.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"", "invalid duration \"\""},
      {"+", "invalid duration \"+\""},
      {"5", "missing unit in duration \"5\""},
      {"00", "missing unit in duration \"00\""},
      {"1.5", "missing unit in duration \"1.5\""},
      {"1s5", "missing unit in duration \"1s5\""},
      {"5 s", "unknown unit \" s\" in duration \"5 s\""},
      {"5d", "unknown unit \"d\" in duration \"5d\""},
      {"5S", "unknown unit \"S\" in duration \"5S\""},
      {"1sm", "unknown unit \"sm\" in duration \"1sm\""},
      {"s", "invalid duration \"s\""},
      {".s", "invalid duration \".s\""},
      {"-.s", "invalid duration \"-.s\""},
      {"--5s", "invalid duration \"--5s\""},
      {"1s-2s", "unknown unit \"s-\" in duration \"1s-2s\""},
      {" 5s", "invalid duration \" 5s\""},
      {"\xff", "invalid duration \"\\xff\""},
      // Beyond the signed 64-bit nanosecond range, in each place it can happen.
      {"9223372036854775808ns", "duration \"9223372036854775808ns\" out of range"},
      {"2562048h", "duration \"2562048h\" out of range"},
      {"2562047h47m16.854775808s", "duration \"2562047h47m16.854775808s\" out of range"},
      {"2562047.9999999999999h", "duration \"2562047.9999999999999h\" out of range"},
      {"2000000h2000000h", "duration \"2000000h2000000h\" out of range"},
      {"99999999999999999999999999s", "duration \"99999999999999999999999999s\" out of range"},
  };
  for (const auto& [text, want] : rows) {
    const support::Result<std::chrono::nanoseconds> got = ParseDuration(text);
    EXPECT_FALSE(got.ok()) << text;
    EXPECT_EQ(got.error().message(), want) << text;
  }
}

}  // namespace
}  // namespace config
