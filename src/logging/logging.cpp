#include "logging/logging.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

#include "logging/capture.h"
#include "logging/layout.h"
#include "logging/rotating_writer.h"

namespace logging {

namespace {

struct FileOutput {
  int max_rank;
  std::shared_ptr<RotatingWriter> writer;
};

struct Outputs {
  int console_fd = STDERR_FILENO;
  int console_max_rank = static_cast<int>(Level::Trace);
  std::vector<FileOutput> files;
};

std::atomic<int> g_threshold{static_cast<int>(Level::Info)};
std::mutex g_mutex;  // guards g_outputs and g_capture
Outputs g_outputs;
Capture* g_capture = nullptr;

bool WriteAll(int fd, std::string_view data, int* error_number) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      *error_number = errno;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::optional<Level> ParseLevel(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "panic") return Level::Panic;
  if (lower == "fatal") return Level::Fatal;
  if (lower == "error") return Level::Error;
  if (lower == "warn" || lower == "warning") return Level::Warning;
  if (lower == "info") return Level::Info;
  if (lower == "debug") return Level::Debug;
  if (lower == "trace") return Level::Trace;
  return std::nullopt;
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Panic:
      return "panic";
    case Level::Fatal:
      return "fatal";
    case Level::Error:
      return "error";
    case Level::Warning:
      return "warning";
    case Level::Info:
      return "info";
    case Level::Debug:
      return "debug";
    case Level::Trace:
      return "trace";
  }
  return "unknown";
}

bool Enabled(Level level) {
  return static_cast<int>(level) <= g_threshold.load(std::memory_order_relaxed);
}

void InitLogger(const Config& config) {
  // 1. The default level; its warning still goes out through the initial state (stderr).
  Level default_level = Level::Info;
  if (auto parsed = ParseLevel(config.DefaultLevel)) {
    default_level = *parsed;
  } else {
    Warn("failed to parse default loglevel {}, using info level", config.DefaultLevel);
  }
  {
    // 2. Discard the logger's own output; nothing is attached until the steps below.
    std::lock_guard lock(g_mutex);
    g_outputs = Outputs{};
    g_outputs.console_fd = -1;
  }
  // 3. The global threshold.
  g_threshold.store(static_cast<int>(default_level));
  // 5. Console. Its warning is logged while no output is attached, so it is written nowhere.
  Level stdout_level = Level::Error;
  if (auto parsed = ParseLevel(config.StdoutLevel)) {
    stdout_level = *parsed;
  } else {
    Warn("failed to parse stdout loglevel {}, using error level", config.StdoutLevel);
  }
  {
    std::lock_guard lock(g_mutex);
    g_outputs.console_fd = STDOUT_FILENO;
    g_outputs.console_max_rank = static_cast<int>(stdout_level);
  }
  // 6. Log files, in order.
  for (const LogFile& file : config.LogFiles) {
    Level file_level = default_level;
    if (file.LevelFilter) {
      if (auto parsed = ParseLevel(*file.LevelFilter)) {
        file_level = *parsed;
      } else {
        Warn("failed to parse loglevel {} for {}", *file.LevelFilter, file.Filename);
      }
    }
    int64_t limit_mb = 5;
    if (file.SizeLimit) limit_mb = *file.SizeLimit == 0 ? 100 : *file.SizeLimit;
    auto writer = std::make_shared<RotatingWriter>(file.Filename, limit_mb);
    std::lock_guard lock(g_mutex);
    g_outputs.files.push_back(FileOutput{static_cast<int>(file_level), std::move(writer)});
  }
}

void Log(Level level, std::string_view message, const support::Error& error) {
  if (!Enabled(level)) return;
  const auto now = std::chrono::system_clock::now();
  Outputs outputs;
  Capture* capture;
  {
    std::lock_guard lock(g_mutex);
    outputs = g_outputs;
    capture = g_capture;
    if (capture) capture->Record(level, message, error.message());
  }
  const int rank = static_cast<int>(level);
  if (outputs.console_fd >= 0 && rank <= outputs.console_max_rank) {
    const std::string line = FormatConsoleLine(now, level, message, error);
    int error_number = 0;
    if (!WriteAll(outputs.console_fd, line, &error_number)) {
      const std::string note =
          fmt::format("Failed to fire hook: write {}: {}\n",
                      outputs.console_fd == STDOUT_FILENO ? "/dev/stdout" : "/dev/stderr",
                      std::strerror(error_number));
      int ignored = 0;
      WriteAll(STDERR_FILENO, note, &ignored);
      return;  // the entry is not offered to the outputs after the console
    }
  }
  std::string json_line;
  for (const FileOutput& file : outputs.files) {
    if (rank > file.max_rank) continue;
    if (json_line.empty()) json_line = FormatJsonLine(now, level, message, error);
    file.writer->Write(json_line);
  }
}

void LogFatal(std::string_view message, const support::Error& error) {
  Log(Level::Fatal, message, error);
  std::_Exit(1);
}

Capture::Capture() {
  saved_threshold_ = g_threshold.exchange(static_cast<int>(Level::Trace));
  std::lock_guard lock(g_mutex);
  g_capture = this;
}

Capture::~Capture() {
  {
    std::lock_guard lock(g_mutex);
    if (g_capture == this) g_capture = nullptr;
  }
  g_threshold.store(saved_threshold_);
}

void Capture::Record(Level level, std::string_view message, std::string_view error) {
  std::lock_guard lock(mutex_);
  entries_.push_back(CapturedEntry{level, std::string(message), std::string(error)});
}

std::vector<CapturedEntry> Capture::Entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

std::size_t Capture::Count(Level level, std::string_view message) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& e : entries_) {
    if (e.level == level && e.message == message) ++n;
  }
  return n;
}

std::vector<CapturedEntry> Capture::Find(std::string_view message) const {
  std::lock_guard lock(mutex_);
  std::vector<CapturedEntry> found;
  for (const auto& e : entries_) {
    if (e.message == message) found.push_back(e);
  }
  return found;
}

void Capture::Clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

}  // namespace logging
