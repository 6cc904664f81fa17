#include "support/rfc3339.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace support {
namespace {

// Sets TZ for the scope and restores it afterwards.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST(Rfc3339Test, LocalTimeToTheSecondWithOffset) {
  using std::chrono::milliseconds;
  using std::chrono::system_clock;
  // 2022-09-20T09:44:26.987 UTC
  const auto t = system_clock::time_point(milliseconds(1663667066987));
  struct Case {
    const char* tz;
    system_clock::time_point time;
    const char* expected;
  } cases[] = {
      {"UTC0", t, "2022-09-20T09:44:26Z"},
      {"XST-5:30", t, "2022-09-20T15:14:26+05:30"},
      {"XST3", t, "2022-09-20T06:44:26-03:00"},
      {"XST11", t, "2022-09-19T22:44:26-11:00"},
      {"XST-14", t, "2022-09-20T23:44:26+14:00"},
      {"UTC0", system_clock::time_point(), "1970-01-01T00:00:00Z"},
      {"UTC0", system_clock::time_point(milliseconds(-1)), "1969-12-31T23:59:59Z"},
      {"UTC0", system_clock::time_point(milliseconds(7258118400000)), "2200-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    ScopedTimeZone zone(c.tz);
    EXPECT_EQ(FormatRfc3339Local(c.time), c.expected) << c.tz;
  }
}

TEST(Rfc3339Test, UtcToTheMillisecond) {
  using std::chrono::milliseconds;
  using std::chrono::system_clock;
  ScopedTimeZone zone("XST-5:30");  // the local zone plays no part
  const std::pair<system_clock::time_point, const char*> cases[] = {
      {system_clock::time_point(milliseconds(1765787400123)), "2025-12-15T08:30:00.123Z"},
      {system_clock::time_point(milliseconds(1765787400000)), "2025-12-15T08:30:00.000Z"},
      {system_clock::time_point(std::chrono::microseconds(1765787400999999)),
       "2025-12-15T08:30:00.999Z"},
      {system_clock::time_point(milliseconds(-1)), "1969-12-31T23:59:59.999Z"},
  };
  for (const auto& [time, expected] : cases) EXPECT_EQ(FormatRfc3339UtcMillis(time), expected);
}

}  // namespace
}  // namespace support
