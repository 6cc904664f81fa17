#pragma once
// The process-wide levelled logger.
//
//   logging::Info("HTTP interface starting on port {}", port);
//   logging::WithError(err).Error("failed to set property");
//   logging::Fatal("no ZUMI_RSU_VRK_TYPE defined");   // logs, then ends the process with status 1
//
// Before InitLogger the logger writes console lines to stderr at threshold info. InitLogger sets
// the global threshold, the console level set (stdout) and the JSON-line log files.
#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/error.h"

namespace logging {

// Most severe first; an entry passes a threshold when its rank is at most the threshold's.
enum class Level : int {
  Panic = 0,
  Fatal = 1,
  Error = 2,
  Warning = 3,
  Info = 4,
  Debug = 5,
  Trace = 6
};

struct LogFile {
  std::string Filename;
  std::optional<std::string> LevelFilter;  // absent/null differs from a given (even empty) text
  std::optional<int64_t> SizeLimit;        // megabytes; absent/null differs from a given 0
};

// The "logging" section of the configuration.
struct Config {
  std::string DefaultLevel;
  std::string StdoutLevel;
  std::vector<LogFile> LogFiles;
};

// Parses a level name in any letter case ("warn" and "warning" both mean warning).
std::optional<Level> ParseLevel(std::string_view name);
// The level as written in log lines: panic fatal error warning info debug trace.
std::string_view LevelName(Level level);

// Configures the logger once at start-up. Never fails.
void InitLogger(const Config& config);

// Puts the logger back into its initial state (threshold info, console lines on stderr, no log
// files). For tests that set the logger up more than once in one process.
void ResetLogger();

// Whether an entry of this level passes the global threshold.
bool Enabled(Level level);

// Logs one entry; error, when set, becomes the field "error". Level fatal ends the process with
// status 1 after the entry was written.
void Log(Level level, std::string_view message, const support::Error& error = support::Error());
[[noreturn]] void LogFatal(std::string_view message,
                           const support::Error& error = support::Error());

// An entry under construction that carries the field "error".
class Entry {
 public:
  explicit Entry(support::Error attached) : error(std::move(attached)) {}

  template <typename... Args>
  void Error(fmt::format_string<Args...> format, Args&&... args) const {
    Emit(Level::Error, format, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Warn(fmt::format_string<Args...> format, Args&&... args) const {
    Emit(Level::Warning, format, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Info(fmt::format_string<Args...> format, Args&&... args) const {
    Emit(Level::Info, format, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Debug(fmt::format_string<Args...> format, Args&&... args) const {
    Emit(Level::Debug, format, std::forward<Args>(args)...);
  }
  template <typename... Args>
  [[noreturn]] void Fatal(fmt::format_string<Args...> format, Args&&... args) const {
    LogFatal(fmt::format(format, std::forward<Args>(args)...), error);
  }

 private:
  template <typename... Args>
  void Emit(Level level, fmt::format_string<Args...> format, Args&&... args) const {
    if (Enabled(level)) Log(level, fmt::format(format, std::forward<Args>(args)...), error);
  }
  support::Error error;
};

inline Entry WithError(support::Error error) { return Entry(std::move(error)); }

template <typename... Args>
void Error(fmt::format_string<Args...> format, Args&&... args) {
  if (Enabled(Level::Error)) Log(Level::Error, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void Warn(fmt::format_string<Args...> format, Args&&... args) {
  if (Enabled(Level::Warning))
    Log(Level::Warning, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void Info(fmt::format_string<Args...> format, Args&&... args) {
  if (Enabled(Level::Info)) Log(Level::Info, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void Debug(fmt::format_string<Args...> format, Args&&... args) {
  if (Enabled(Level::Debug)) Log(Level::Debug, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void Trace(fmt::format_string<Args...> format, Args&&... args) {
  if (Enabled(Level::Trace)) Log(Level::Trace, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
[[noreturn]] void Fatal(fmt::format_string<Args...> format, Args&&... args) {
  LogFatal(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace logging
