#include "support/json_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace support {
namespace {

struct EscapeCase {
  std::string text;
  std::string json;  // without the surrounding quotes
};

TEST(JsonStringTest, EscapesExactly) {
  const EscapeCase cases[] = {
      {"", ""},
      {"plain text 123 /:", "plain text 123 /:"},
      {R"(a"b)", R"(a\"b)"},
      {R"(a\b)", R"(a\\b)"},
      {"\n\r\t", R"(\n\r\t)"},
      {std::string("\0\x01\x08\x0c\x1f", 5), R"(\u0000\u0001\u0008\u000c\u001f)"},
      {"\x1b[0m", R"(\u001b[0m)"},
      {"\x0b", R"(\u000b)"},
      {"\x7f", "\x7f"},
      {"<a> & b", R"(\u003ca\u003e \u0026 b)"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"(\u2028|\u2029)"},
      {"\xe2\x80\xa7\xe2\x80\xaa", "\xe2\x80\xa7\xe2\x80\xaa"},  // their neighbours are kept
      // Valid 2-, 3- and 4-byte sequences (and the highest code point) are kept as they are.
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"\xc2\x80\xef\xbf\xbf\xf4\x8f\xbf\xbf", "\xc2\x80\xef\xbf\xbf\xf4\x8f\xbf\xbf"},
      // Each byte of an invalid sequence becomes one \ufffd.
      {"a\x80z", R"(a\ufffdz)"},                            // lone continuation
      {"\xc3", R"(\ufffd)"},                                // truncated 2-byte
      {"\xc3z", R"(\ufffdz)"},                              // 2-byte, bad cont.
      {"\xe2\x82", R"(\ufffd\ufffd)"},                      // truncated 3-byte
      {"\xf0\x9f\x98z", R"(\ufffd\ufffd\ufffdz)"},          // truncated 4-byte
      {"\xc0\x80", R"(\ufffd\ufffd)"},                      // overlong NUL
      {"\xc1\xbf", R"(\ufffd\ufffd)"},                      // overlong 2-byte
      {"\xe0\x80\x80", R"(\ufffd\ufffd\ufffd)"},            // overlong 3-byte
      {"\xf0\x80\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},  // overlong 4-byte
      {"\xed\xa0\x80", R"(\ufffd\ufffd\ufffd)"},            // surrogate
      {"\xf4\x90\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},  // beyond U+10FFFF
      {"\xf5\x80\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},  // F5 lead byte
      {"\xf8\xfe\xff", R"(\ufffd\ufffd\ufffd)"},            // never valid bytes
      {"\xff\xc3\xa9", R"(\ufffd)"
                       "\xc3\xa9"},  // invalid, then valid
      {"\xe2\x82\xe2\x82\xac", R"(\ufffd\ufffd)"
                               "\xe2\x82\xac"},  // resyncs after
  };
  for (const auto& c : cases) {
    std::string out = "x";
    AppendJsonString(out, c.text);
    EXPECT_EQ(out, "x\"" + c.json + "\"") << "text: " << c.text;
  }
}

TEST(JsonObjectTest, MembersSortedByteWiseWithTypedValues) {
  const support::TypedObject members = {
      {"a", true},
      {"B", false},
      {"A1", int64_t{42}},
      {"Port9", int64_t{-7}},
      {"Port10", std::numeric_limits<int64_t>::min()},
      {"text", std::string("<\"x\">")},
  };
  EXPECT_EQ(EncodeObject(members),
            R"({"A1":42,"B":false,"Port10":-9223372036854775808,"Port9":-7,"a":true,)"
            R"("text":"\u003c\"x\"\u003e"})");
  EXPECT_EQ(EncodeObject({}), "{}");
  // Member names are escaped like string values.
  EXPECT_EQ(EncodeObject({{"a\"<\n\xff", true}}), R"({"a\"\u003c\n\ufffd":true})");
}

TEST(JsonObjectTest, StringObjectSortsItsMembers) {
  EXPECT_EQ(EncodeStringObject(
                {{"message", "m"}, {"level", "info"}, {"@timestamp", "t"}, {"error", "e\n"}}),
            R"({"@timestamp":"t","error":"e\n","level":"info","message":"m"})");
}

TEST(TypedValueTest, PlainTextForms) {
  EXPECT_EQ(TypedValueText(true), "true");
  EXPECT_EQ(TypedValueText(false), "false");
  EXPECT_EQ(TypedValueText(int64_t{-12}), "-12");
  EXPECT_EQ(TypedValueText(std::string("a b")), "a b");
  std::string out;
  AppendJsonValue(out, int64_t{0});
  EXPECT_EQ(out, "0");
}

}  // namespace
}  // namespace support
