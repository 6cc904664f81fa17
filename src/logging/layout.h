#pragma once
// The two line layouts of every log entry.
#include <chrono>
#include <string>
#include <string_view>

#include "logging/logging.h"

namespace logging {

// RFC 3339 to the second in the process's local time, with its offset (+hh:mm, or Z for UTC).
std::string FormatRfc3339Local(std::chrono::system_clock::time_point t);

// Console layout: time="..." level=info msg="..." error=... and a newline.
std::string FormatConsoleLine(std::chrono::system_clock::time_point t, Level level,
                              std::string_view message, const support::Error& error);

// JSON layout: {"@timestamp":...,"error":...,"level":...,"message":...} and a newline.
std::string FormatJsonLine(std::chrono::system_clock::time_point t, Level level,
                           std::string_view message, const support::Error& error);

// Appends a console value: bare when every character is an ASCII letter, digit or one of
// - . _ / @ ^ + (or the value is empty), otherwise quoted with backslash escapes.
void AppendConsoleValue(std::string& out, std::string_view value);

}  // namespace logging
