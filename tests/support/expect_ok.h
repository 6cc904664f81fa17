#pragma once
// Test helpers for support::Error and support::Result that show the error's text on failure:
//   ASSERT_OK(store->SetDeviceProperty("D", "P", "1", true));
//   EXPECT_OK(decoded) << body;
//   EXPECT_THAT(ParseInt64("42"), support::IsOkAndHolds(42));
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>

#include "support/error.h"

namespace support {

inline ::testing::AssertionResult IsOk(const Error& error) {
  if (error.ok()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "error: " << error.message();
}

template <typename T>
::testing::AssertionResult IsOk(const Result<T>& result) {
  return IsOk(result.error());
}

template <typename T>
void PrintTo(const Result<T>& result, std::ostream* os) {
  if (result.ok()) {
    *os << ::testing::PrintToString(result.value());
  } else {
    *os << "error: " << result.error().message();
  }
}

// A successful Result whose value matches value_matcher (a value or a matcher).
MATCHER_P(IsOkAndHolds, value_matcher, "") {
  return arg.ok() && ::testing::ExplainMatchResult(value_matcher, arg.value(), result_listener);
}

}  // namespace support

#define EXPECT_OK(expression) EXPECT_TRUE(::support::IsOk(expression))
#define ASSERT_OK(expression) ASSERT_TRUE(::support::IsOk(expression))
