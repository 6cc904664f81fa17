/*
 * Checks Result<T>, which holds either a value or an Error: how it is built, read, moved and
 * compared. The static assertions fix at compile time which conversions exist, and the tests cover
 * the behaviour at run time. error() may also be called on a success, where it gives an ok Error
 * with an empty text; the IsOk helper for results relies on that.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "expect_ok.h"
#include "support/error.h"

namespace support {
namespace {

// No stand-in value: a Result is built from a value or from an error, never from nothing.
static_assert(!std::is_default_constructible_v<Result<int>>);
// std::vector moves its elements when it grows only if their move cannot throw; otherwise it
// copies those that can be copied.
static_assert(std::is_nothrow_move_constructible_v<Result<std::vector<std::string>>>);
// A conversion that is explicit for the value stays explicit for the Result.
static_assert(!std::is_convertible_v<std::string_view, Result<std::string>>);
// std::string takes a string_view only explicitly, so the Result can be built from one but does
// not convert from it silently.
static_assert(std::is_constructible_v<Result<std::string>, std::string_view>);
// Success is asked for with ok(), not by truthiness.
static_assert(!std::is_constructible_v<bool, Error>);

// Success does not depend on what the value contains: an empty string is as good a value as "42".
TEST(ResultTest, OkValueAndError) {
  struct Case {
    const char* name;
    Result<std::string> result;
    bool ok;
    std::string value;
    std::string error;
  } cases[] = {
      {"value", std::string("42"), true, "42", ""},
      {"empty value", std::string(), true, "", ""},
      {"from a literal", "COCE_IVG", true, "COCE_IVG", ""},
      {"error", Error("device X not present"), false, "", "device X not present"},
      {"formatted error", Error::Format("parsing \"{}\": invalid syntax", "x"), false, "",
       "parsing \"x\": invalid syntax"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.result.ok(), c.ok) << c.name;
    EXPECT_EQ(c.result.error().message(), c.error) << c.name;
    EXPECT_EQ(c.result.error().ok(), c.ok) << c.name;
    // value() may only be called on a success; on a failed Result it stops a debug build.
    if (c.ok) {
      EXPECT_EQ(c.result.value(), c.value) << c.name;
    }
  }
}

// Has three outcomes: an error for a negative key, a success without a number for 0, and otherwise
// twice the key, so 4 gives 8.
Result<std::optional<int>> Find(int key) {
  if (key < 0) return Error("invalid key");
  if (key == 0) return std::nullopt;
  return key * 2;
}

TEST(ResultTest, NulloptIsASuccessNotAnError) {
  EXPECT_THAT(Find(0), IsOkAndHolds(std::nullopt));
  EXPECT_THAT(Find(4), IsOkAndHolds(std::optional<int>(8)));
  EXPECT_EQ(Find(-1).error().message(), "invalid key");
}

TEST(ResultTest, MoveOnlyValueIsMovedOut) {
  Result<std::unique_ptr<int>> result = std::make_unique<int>(7);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(*result.value(), 7);
  // A unique_ptr cannot be copied, so value() has to be called on an rvalue to hand over
  // ownership.
  std::unique_ptr<int> taken = std::move(result).value();
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(*taken, 7);

  Result<std::unique_ptr<int>> failed = Error("gone");
  const Result<std::unique_ptr<int>> moved = std::move(failed);
  EXPECT_EQ(moved.error().message(), "gone");
}

TEST(ResultTest, ValueCanBeChangedInPlace) {
  Result<std::vector<int>> result = std::vector<int>{1, 2};
  // value() gives a reference into the Result, not a copy, so the added element stays.
  result.value().push_back(3);
  EXPECT_THAT(result, IsOkAndHolds(std::vector<int>{1, 2, 3}));
}

// Equal values, or errors with equal texts; a value never equals an error.
TEST(ResultTest, Equality) {
  EXPECT_EQ(Result<int>(0), Result<int>(0));
  EXPECT_NE(Result<int>(0), Result<int>(1));
  EXPECT_EQ(Result<int>(Error("x")), Result<int>(Error("x")));
  EXPECT_NE(Result<int>(Error("x")), Result<int>(Error("y")));
  // The value is 0 on purpose: a comparison that looked only at a zeroed value and not at the
  // state could take the two for equal.
  EXPECT_NE(Result<int>(0), Result<int>(Error("x")));
}

#ifndef NDEBUG
TEST(ResultDeathTest, MisuseStopsADebugBuild) {
  // An empty Error means success, so a Result built from one would have neither a value nor a
  // failure.
  EXPECT_DEATH((void)Result<int>(Error()), "empty Error");
  EXPECT_DEATH((void)Result<int>(Error("x")).value(), "failed Result");
}
#endif

}  // namespace
}  // namespace support
