// The HAL message body, byte for byte. How texts are escaped is the JSON writer's own table.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "support/json_writer.h"

namespace hal_tavo {
namespace {

TEST(Body, MembersSortedByteWiseWithTypedValues) {
  const support::TypedObject message = {
      {"B", true},
      {"a", std::string("x")},
      {"A1", int64_t{0}},
      {"F9", int64_t{-42}},
      {"F10", std::numeric_limits<int64_t>::min()},
      {"F2", int64_t{255}},
      {"E", false},
  };
  EXPECT_EQ(support::EncodeObject(message),
            R"({"A1":0,"B":true,"E":false,"F10":-9223372036854775808,"F2":255,"F9":-42,)"
            R"("a":"x"})");
}

TEST(Body, EmptyObject) { EXPECT_EQ(support::EncodeObject({}), "{}"); }

}  // namespace
}  // namespace hal_tavo
