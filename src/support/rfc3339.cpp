/*
 * Converts between RFC 3339 text and points in time. The parser reads fixed positions first, then
 * the optional fraction and the offset with a moving index, and turns the date into seconds by
 * counting days arithmetically. It fills the result only after the whole text has passed. The two
 * formatters let the C library break the time down and return an empty string when it cannot.
 */
#include "support/rfc3339.h"

#include <fmt/format.h>

#include <cstddef>
#include <ctime>

namespace support {

namespace {

// The number that the two decimal digits at text[at] spell (the caller checks that they are
// there); false when one of them is not a digit.
bool ReadTwoDigits(std::string_view text, std::size_t at, int& out) {
  const char tens = text[at];
  const char ones = text[at + 1];
  if (tens < '0' || tens > '9' || ones < '0' || ones > '9') return false;
  out = (tens - '0') * 10 + (ones - '0');
  return true;
}

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month must be 1 to 12, since it indexes the table; ParseRfc3339 tests the month before it
// calls this.
int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return kDays[month - 1] + (month == 2 && IsLeapYear(year) ? 1 : 0);
}

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
int64_t DaysSince1970(int64_t year, unsigned month, unsigned day) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the year's end.
  year -= month <= 2 ? 1 : 0;
  // Division truncates towards zero, so negative years are shifted first: January of year 0000
  // becomes year -1, era -1, year 399 of that era.
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto yearOfEra = static_cast<unsigned>(year - era * 400);
  // Days since 1 March: March counts as month 0 and February as 11. 1 January gives (153 * 10 + 2)
  // / 5 = 306.
  const unsigned dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  // An era of 400 years has 146097 days. For 1970-01-01, 4 * 146097 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(dayOfEra) - 719468;
}

}  // namespace

bool ParseRfc3339(std::string_view text, Timestamp& out) {
  // "2006-01-02T15:04:05" and at least "Z"
  if (text.size() < 20) return false;
  int century, yearOfCentury, month, day, hour, minute, second;
  if (!ReadTwoDigits(text, 0, century) || !ReadTwoDigits(text, 2, yearOfCentury) ||
      text[4] != '-' || !ReadTwoDigits(text, 5, month) || text[7] != '-' ||
      !ReadTwoDigits(text, 8, day) || text[10] != 'T' || !ReadTwoDigits(text, 11, hour) ||
      text[13] != ':' || !ReadTwoDigits(text, 14, minute) || text[16] != ':' ||
      !ReadTwoDigits(text, 17, second)) {
    return false;
  }
  const int year = century * 100 + yearOfCentury;
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month)) return false;
  if (hour > 23 || minute > 59 || second > 59) return false;

  std::size_t at = 19;
  int32_t nanos = 0;
  if (text[at] == '.') {
    ++at;
    const std::size_t first = at;
    int kept = 0;  // digits beyond nanoseconds are cut off
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
      if (kept < 9) {
        nanos = nanos * 10 + (text[at] - '0');
        ++kept;
      }
    }
    if (at == first) return false;
    // Scales a short fraction to nanoseconds: ".5" leaves 5 with one digit kept, and eight more
    // tens make 500000000.
    for (; kept < 9; ++kept) nanos *= 10;
  }

  // The text may end right after the fraction, so the index is tested before the offset is read.
  if (at >= text.size()) return false;
  int32_t offset = 0;
  if (text[at] == 'Z') {
    ++at;
  } else if (text[at] == '+' || text[at] == '-') {
    int offsetHours, offsetMinutes;
    if (at + 6 > text.size() || !ReadTwoDigits(text, at + 1, offsetHours) || text[at + 3] != ':' ||
        !ReadTwoDigits(text, at + 4, offsetMinutes) || offsetHours > 23 || offsetMinutes > 59) {
      return false;
    }
    offset = (offsetHours * 3600 + offsetMinutes * 60) * (text[at] == '-' ? -1 : 1);
    at += 6;
  } else {
    return false;
  }
  if (at != text.size()) return false;

  const int64_t days =
      DaysSince1970(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // Local time is ahead of UTC by the offset, so it is subtracted: 15:04:05+02:00 is 13:04:05 UTC.
  out.UnixSeconds = days * 86400 + int64_t{hour} * 3600 + int64_t{minute} * 60 + second - offset;
  out.Nanos = nanos;
  out.OffsetSeconds = offset;
  return true;
}

std::string FormatRfc3339Local(std::chrono::system_clock::time_point time) {
  const std::time_t seconds =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(time));
  std::tm local{};
  if (::localtime_r(&seconds, &local) == nullptr) return "";
  const long offset = local.tm_gmtoff;
  if (offset == 0) {
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", local.tm_year + 1900,
                       local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  }
  // The sign is printed separately, so hours and minutes come from the magnitude: -19800 becomes
  // "-05:30".
  const long magnitude = offset < 0 ? -offset : offset;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{:02}:{:02}", local.tm_year + 1900,
                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                     offset < 0 ? '-' : '+', magnitude / 3600, (magnitude % 3600) / 60);
}

std::string FormatRfc3339UtcMillis(std::chrono::system_clock::time_point time) {
  const auto millis = std::chrono::floor<std::chrono::milliseconds>(time);
  // Flooring keeps the remainder within 0 to 999 before 1970 too: -1 ms is second -1 plus 999 ms.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(millis);
  const std::time_t whole = std::chrono::system_clock::to_time_t(seconds);
  std::tm utc{};
  if (::gmtime_r(&whole, &utc) == nullptr) return "";
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", utc.tm_year + 1900,
                     utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                     (millis - seconds).count());
}

}  // namespace support
