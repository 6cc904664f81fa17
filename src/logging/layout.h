#pragma once
// The two line layouts of every log entry.
#include <chrono>
#include <string>
#include <string_view>

#include "logging/logging.h"

namespace logging {

// Console layout: time="..." level=info msg="..." error=... and a newline. The message is left
// out when empty; time is the entry's time as
// support::FormatRfc3339Local writes it.
std::string FormatConsoleLine(std::string_view time, Level level, std::string_view message,
                              const support::Error& error);

// JSON layout: {"@timestamp":...,"error":...,"level":...,"message":...} and a newline; "error"
// only when the entry carries one.
std::string FormatJsonLine(std::string_view time, Level level, std::string_view message,
                           const support::Error& error);

// Appends a console value. It is written bare when every character is an ASCII letter, digit or
// one of - . _ / @ ^ + (and when it is empty); otherwise between double quotes with these escapes:
//   double quote, backslash     -> \" and \\ (backslash escapes)
//   newline, tab, CR            -> \n \t \r
//   other ASCII controls, DEL   -> \xNN
//   bytes of invalid UTF-8      -> \xNN, one per byte
//   non-printable code points   -> \uNNNN (or \UNNNNNNNN beyond the BMP)
// Non-printable code points are the C1 controls (U+0080..U+009F), the format characters, the
// space separators other than U+0020, the line and paragraph separators U+2028 and U+2029,
// private-use code points and noncharacters. Every other code point, unassigned ones included,
// is printable and stays as it is. Hexadecimal digits are lower case.
void AppendConsoleValue(std::string& out, std::string_view value);

}  // namespace logging
