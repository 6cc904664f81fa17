/*
 * Checks writing time points as RFC 3339 text and reading such text back. FormatRfc3339Local
 * follows the TZ of the process and FormatRfc3339UtcMillis ignores it, so ScopedTimeZone sets the
 * zone and the results do not depend on the machine. ParseRfc3339 reports success as a bool and
 * fills a Timestamp of seconds, nanoseconds and offset.
 */
#include "support/rfc3339.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace support {
namespace {

// Sets TZ for the scope and restores it afterwards.
class ScopedTimeZone {
 public:
  // The environment belongs to the whole process, so no other thread should use it or local time
  // while such an object is made or destroyed. tzset makes the C library read TZ again.
  explicit ScopedTimeZone(const char* tz) {
    // Copies the text before setenv, which may make the pointer from getenv invalid.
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
  // Empty when TZ was not set; the destructor then removes the variable, as an empty TZ is not the
  // same as none.
  std::optional<std::string> saved_;
};

TEST(Rfc3339Test, LocalTimeToTheSecondWithOffset) {
  using std::chrono::milliseconds;
  using std::chrono::system_clock;
  // 2022-09-20T09:44:26.987 UTC
  const auto t = system_clock::time_point(milliseconds(1663667066987));
  // In a POSIX TZ text the offset counts westwards, so its sign is the reverse of the printed one:
  // "XST-5:30" prints +05:30 and "XST3" prints -03:00. Times are rounded down, also before 1970:
  // -1 ms belongs to 23:59:59 of the day before.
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
    // Lives for one pass of the loop, so TZ is restored before the next case sets its own.
    ScopedTimeZone zone(c.tz);
    EXPECT_EQ(FormatRfc3339Local(c.time), c.expected) << c.tz;
  }
}

TEST(Rfc3339Test, UtcToTheMillisecond) {
  using std::chrono::milliseconds;
  using std::chrono::system_clock;
  ScopedTimeZone zone("XST-5:30");  // the local zone plays no part
  // Digits past the millisecond are cut off, not rounded: 999999 microseconds stay .999 and do not
  // carry into the next second.
  const std::pair<system_clock::time_point, const char*> cases[] = {
      {system_clock::time_point(milliseconds(1765787400123)), "2025-12-15T08:30:00.123Z"},
      {system_clock::time_point(milliseconds(1765787400000)), "2025-12-15T08:30:00.000Z"},
      {system_clock::time_point(std::chrono::microseconds(1765787400999999)),
       "2025-12-15T08:30:00.999Z"},
      {system_clock::time_point(milliseconds(-1)), "1969-12-31T23:59:59.999Z"},
  };
  for (const auto& [time, expected] : cases) EXPECT_EQ(FormatRfc3339UtcMillis(time), expected);
}

// The numbers are seconds since 1970 in UTC, nanoseconds, and the offset in seconds. The offset is
// already taken off the first: 10:11:12+02:00 and 08:11:12Z both give 1683187872, and the 7200 is
// only kept beside it. A fraction is scaled to nine digits, so .5 is 500000000, and a tenth digit
// is dropped.
const std::pair<std::string_view, Timestamp> kGoodTimes[] = {
    {"1970-01-01T00:00:00Z", {0, 0, 0}},
    {"2023-05-04T08:11:12Z", {1683187872, 0, 0}},
    {"2023-05-04T10:11:12+02:00", {1683187872, 0, 7200}},
    {"2023-05-04T07:41:12-00:30", {1683187872, 0, -1800}},
    {"2023-05-04T08:11:12.123456789Z", {1683187872, 123456789, 0}},
    {"2023-05-04T08:11:12.1234567891Z", {1683187872, 123456789, 0}},
    {"2023-05-04T08:11:59.5+00:00", {1683187919, 500000000, 0}},
    {"2023-05-04T08:11:13Z", {1683187873, 0, 0}},
    {"2023-05-04T08:12:12Z", {1683187932, 0, 0}},
    {"2024-05-04T08:11:12Z", {1714810272, 0, 0}},
    {"2024-02-29T00:00:00Z", {1709164800, 0, 0}},
    {"1969-12-31T23:59:59Z", {-1, 0, 0}},
};

// The form is strict: capital T and Z, a colon in the offset, and nothing after the end. Days are
// checked against the calendar, so 29 February fails for 2023 but passes for 2024 above, and
// second 60 is refused. The characters : and / stand right after 9 and right before 0 in ASCII, so
// they catch a digit check that is off by one.
const std::string_view kBadTimes[] = {
    "",
    "2023-05-04",
    "2023-05-04 08:11:12Z",
    "2023-05-04t08:11:12Z",
    "2023-05-04T08:11:12z",
    "2023-05-04T08:11:12",
    "2023-05-04T08:11Z",
    "2023-05-04T08:11:12.Z",
    "2023-05-04T08:11:12+0200",
    "2023-05-04T08:11:12+02:0",
    "2023-05-04T08:11:12+",
    "2023-05-04T08:11:1Z",
    "2023-05-04T08:11:1",
    "2023-05-04T08:11:12+02:00 ",
    "2023-13-04T08:11:12Z",
    "2023-02-29T08:11:12Z",
    "2023-04-31T08:11:12Z",
    "2023-05-04T24:00:00Z",
    "2023-05-04T08:60:00Z",
    "2023-05-04T08:11:60Z",
    "2024-05-04T08:11:60Z",  // a good minute of another year, then a bad second
    "2023-05-04T08:11:12+24:00",
    "23-05-04T08:11:12Z",
    "2023-05-04T08:11:12ZZ",
    // a byte just outside the digits, and one with the high bit
    "2023-05-0:T08:11:12Z",
    "2023-05-04T08:1/:12Z",
    "2023-05-04T08:11:1:Z",
    "\xB2"
    "023-05-04T08:11:12Z",
    "2023-05-04\xD4"
    "08:11:12Z",
    "2023-05-04T08:11;12Z",
    // sixteen zero bytes where the minute belongs
    std::string_view("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0:00Z", 20),
};

TEST(Rfc3339Test, Parse) {
  for (const auto& [text, want] : kGoodTimes) {
    Timestamp got;
    EXPECT_TRUE(ParseRfc3339(text, got)) << text;
    EXPECT_EQ(got, want) << text;
  }
  for (const std::string_view text : kBadTimes) {
    // Starts from values that differ from zero and from each other, so a partial write before the
    // failure would show.
    Timestamp got{1, 2, 3};
    EXPECT_FALSE(ParseRfc3339(text, got)) << text;
    EXPECT_EQ(got, (Timestamp{1, 2, 3})) << text;  // left as it was
  }
}

}  // namespace
}  // namespace support
