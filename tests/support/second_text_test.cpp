#include "support/second_text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace support {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::sys_seconds;

int formatted = 0;
std::string CountingFormat(sys_seconds second) {
  ++formatted;
  return std::to_string(second.time_since_epoch().count());
}

// The text is made once for all the instants of one second, and again for any other second,
// also one the clock has stepped back to.
TEST(SecondText, IsMadeAgainOnlyForAnotherSecond) {
  formatted = 0;
  SecondText text(CountingFormat);
  const std::chrono::system_clock::time_point t0{seconds(1000)};
  EXPECT_EQ(text.At(t0), "1000");
  EXPECT_EQ(text.At(t0 + milliseconds(999)), "1000");
  EXPECT_EQ(formatted, 1);
  EXPECT_EQ(text.At(t0 + seconds(1)), "1001");
  EXPECT_EQ(text.At(t0 - milliseconds(1)), "999");
  EXPECT_EQ(formatted, 3);
  // Second 0 is a second like any other, not "nothing made yet".
  SecondText epoch(CountingFormat);
  EXPECT_EQ(epoch.At(std::chrono::system_clock::time_point{}), "0");
}

}  // namespace
}  // namespace support
