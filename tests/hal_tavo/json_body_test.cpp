// The HAL message body, byte for byte.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "hal_generic/interfaces.h"
#include "support/json_writer.h"

namespace hal_tavo {
namespace {

struct EscapeCase {
  const char* name;
  std::string text;
  std::string json;  // the JSON string, without its quotes
};

class BodyEscaping : public ::testing::TestWithParam<EscapeCase> {};

// Each text is checked both as a member name and as a string value.
TEST_P(BodyEscaping, EscapesNamesAndValues) {
  const auto& c = GetParam();
  const hal_generic::Message message = {{c.text, c.text}};
  EXPECT_EQ(support::EncodeObject(message), "{\"" + c.json + "\":\"" + c.json + "\"}");
}

INSTANTIATE_TEST_SUITE_P(
    Table, BodyEscaping,
    ::testing::Values(
        EscapeCase{"Plain", "abc XYZ 09 ~/'", "abc XYZ 09 ~/'"},
        EscapeCase{"Quote", "a\"b", "a\\\"b"}, EscapeCase{"Backslash", "a\\b", "a\\\\b"},
        EscapeCase{"NewlineReturnTab", "\n\r\t", "\\n\\r\\t"},
        EscapeCase{"Nul", std::string("a\0b", 3), "a\\u0000b"},
        EscapeCase{"OtherControls", "\x01\x08\x0b\x0c\x1f", "\\u0001\\u0008\\u000b\\u000c\\u001f"},
        EscapeCase{"DelKept", "\x7f", "\x7f"},
        EscapeCase{"HtmlCharacters", "<a>&", "\\u003ca\\u003e\\u0026"},
        EscapeCase{"LineAndParagraphSeparator", "x\u2028y\u2029z", "x\\u2028y\\u2029z"},
        EscapeCase{"NeighbourOfSeparatorsKept", "\u2027\u202a", "\u2027\u202a"},
        EscapeCase{"ValidMultibyteKept", "\u00e9\u20ac\U0001F600\U0010FFFF",
                   "\u00e9\u20ac\U0001F600\U0010FFFF"},
        EscapeCase{"InvalidByte",
                   "a\xff"
                   "b",
                   "a\\ufffdb"},
        EscapeCase{"LoneContinuation", "\x80", "\\ufffd"},
        EscapeCase{"TruncatedAtEnd", "\xe2\x82", "\\ufffd\\ufffd"},
        EscapeCase{"TruncatedBeforeAscii", "\xc3(", "\\ufffd("},
        EscapeCase{"Overlong2", "\xc0\xaf", "\\ufffd\\ufffd"},
        EscapeCase{"Overlong3", "\xe0\x80\xaf", "\\ufffd\\ufffd\\ufffd"},
        EscapeCase{"Surrogate", "\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},
        EscapeCase{"BeyondUnicode", "\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
        EscapeCase{"InvalidThenValid", "\xff\u00e9", "\\ufffd\u00e9"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Body, MembersSortedByteWiseWithTypedValues) {
  const hal_generic::Message message = {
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
