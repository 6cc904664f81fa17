/*
 * Pins the exact bytes of the two log line layouts, console key=value and JSON, and the mapping
 * between level names and Level values. The value table fixes the quoting rules on their own, and
 * the console line tests then show them applied to whole lines. Timestamps are passed in as ready
 * text, so no expected string depends on the clock or time zone.
 */
#include "logging/layout.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "logging/logging.h"

namespace logging {
namespace {

struct ValueCase {
  std::string value;
  // Expected text after "k=", including the surrounding quotes when the value needs them.
  std::string written;
};

// A value stays bare only if all its characters are bare ones, so one space, '=' or ':' quotes the
// whole value, while an empty value gets no quotes. Byte sequences that look like UTF-8 but encode
// no valid character are escaped byte by byte: \xc0\x80 is an overlong NUL, \xed\xa0\x80 a
// surrogate, and \xf4\x90\x80\x80 would be 0x110000, just past the last code point 0x10ffff.
TEST(ConsoleValueTest, QuotesAndEscapesExactly) {
  const ValueCase cases[] = {
      {"", ""},
      {"abcXYZ0189-._/@^+", "abcXYZ0189-._/@^+"},
      {"Shutting down", R"("Shutting down")"},
      {"a=b", R"("a=b")"},
      {"a:b,c", R"("a:b,c")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(C:\dir)", R"("C:\\dir")"},
      {"a\nb\tc\rd", R"("a\nb\tc\rd")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {std::string("nul\0", 4), R"("nul\x00")"},
      {"del\x7f", R"("del\x7f")"},
      // Printable non-ASCII characters stay; the value is quoted because they are not bare.
      {"grüße €😀", "\"grüße €😀\""},
      {"\xc3\xa9", "\"\xc3\xa9\""},
      // Non-printable code points: C1 control, no-break space, separators, byte order mark,
      // private use beyond the BMP.
      {"a\xc2\x85z", R"("a\u0085z")"},
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"\xef\xbb\xbfx", R"("\ufeffx")"},
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},
      // Invalid UTF-8: one \x escape per byte that does not belong to a valid sequence.
      {"a\xff", R"("a\xff")"},
      {"\x80", R"("\x80")"},
      {"\xe2\x82", R"("\xe2\x82")"},
      {"\xe2\x82"
       "a",
       R"("\xe2\x82a")"},
      {"\xc0\x80", R"("\xc0\x80")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
  };
  for (const auto& c : cases) {
    // Starts non-empty to check that the value is appended and the text already there is kept.
    std::string out = "k=";
    AppendConsoleValue(out, c.value);
    EXPECT_EQ(out, "k=" + c.written) << "value: " << c.value;
  }
}

TEST(ConsoleLineTest, KeysInOrderMessageOmittedWhenEmpty) {
  const std::string time = "2022-09-20T09:44:26+02:00";
  EXPECT_EQ(FormatConsoleLine(time, Level::Info, "Shutting down", {}),
            "time=\"2022-09-20T09:44:26+02:00\" level=info msg=\"Shutting down\"\n");
  EXPECT_EQ(FormatConsoleLine(time, Level::Warning, "", {}),
            "time=\"2022-09-20T09:44:26+02:00\" level=warning\n");
  EXPECT_EQ(FormatConsoleLine(time, Level::Error, "failed", support::Error("device x not present")),
            "time=\"2022-09-20T09:44:26+02:00\" level=error msg=failed "
            "error=\"device x not present\"\n");
  // With no message the error follows the level directly, and a one-word error stays unquoted.
  EXPECT_EQ(FormatConsoleLine(time, Level::Debug, "", support::Error("eof")),
            "time=\"2022-09-20T09:44:26+02:00\" level=debug error=eof\n");
}

// '@' (0x40) sorts before the lower-case letters, so @timestamp comes first and error, when
// present, goes between it and level.
TEST(JsonLineTest, MembersInByteOrderWithFixedEscaping) {
  const std::string time = "2022-09-20T09:44:26Z";
  EXPECT_EQ(FormatJsonLine(time, Level::Info, "Shutting down", {}),
            R"({"@timestamp":"2022-09-20T09:44:26Z","level":"info","message":"Shutting down"})"
            "\n");
  EXPECT_EQ(FormatJsonLine(time, Level::Error, "a <b> & \"c\" \\ \xff\xc3\xa9",
                           support::Error("bad\tvalue \xe2\x80\xa8")),
            R"({"@timestamp":"2022-09-20T09:44:26Z","error":"bad\tvalue \u2028",)"
            R"("level":"error","message":"a \u003cb\u003e \u0026 \"c\" \\ \ufffd)"
            "\xc3\xa9\"}\n");
  // Unlike the console layout, JSON keeps an empty message as a member.
  EXPECT_EQ(FormatJsonLine(time, Level::Warning, "", {}),
            R"({"@timestamp":"2022-09-20T09:44:26Z","level":"warning","message":""})"
            "\n");
}

TEST(LevelTest, ParsesNamesInAnyCase) {
  struct Case {
    const char* name;
    std::optional<Level> level;
  } cases[] = {
      {"panic", Level::Panic},    {"FATAL", Level::Fatal},       {"Error", Level::Error},
      {"warn", Level::Warning},   {"WARNING", Level::Warning},   {"wArN", Level::Warning},
      {"info", Level::Info},      {"Debug", Level::Debug},       {"TRACE", Level::Trace},
      {"", std::nullopt},         {" info", std::nullopt},       {"info ", std::nullopt},
      {"warnings", std::nullopt}, {"information", std::nullopt}, {"4", std::nullopt},
  };
  // The quotes in the failure text make leading and trailing spaces visible.
  for (const auto& c : cases) EXPECT_EQ(ParseLevel(c.name), c.level) << '"' << c.name << '"';
}

TEST(LevelTest, NamesAsWrittenInLogLines) {
  const char* names[] = {"panic", "fatal", "error", "warning", "info", "debug", "trace"};
  // The cast relies on Level running from 0 (panic) to 6 (trace) in the order of names; reordering
  // the enum breaks this test.
  for (int rank = 0; rank <= 6; ++rank) {
    const auto level = static_cast<Level>(rank);
    EXPECT_EQ(LevelName(level), names[rank]);
    // Parsing accepts both "warn" and "warning", but only the long form is written, and it must
    // parse back to the same level.
    EXPECT_EQ(ParseLevel(LevelName(level)), level);
  }
}

}  // namespace
}  // namespace logging
