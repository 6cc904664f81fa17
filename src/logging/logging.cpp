#include "logging/logging.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "logging/capture.h"
#include "logging/layout.h"
#include "logging/rotating_writer.h"
#include "support/mutex.h"
#include "support/rfc3339.h"
#include "support/second_text.h"
#include "support/write_all.h"

namespace logging {

namespace {

struct FileOutput {
  int max_rank;
  std::shared_ptr<RotatingWriter> writer;
};

// The outputs of the logger. Never changed in place: a change installs a new set, so an entry
// being written keeps the set it started with.
struct Outputs {
  int console_fd = STDERR_FILENO;  // -1: no console output
  int console_max_rank = static_cast<int>(Level::Trace);
  std::vector<FileOutput> files;
};

std::string FormatTime(std::chrono::sys_seconds second) {
  return support::FormatRfc3339Local(second);
}

struct State {
  support::Mutex mutex;
  std::shared_ptr<const Outputs> outputs GUARDED_BY(mutex) = std::make_shared<const Outputs>();
  Capture* capture GUARDED_BY(mutex) = nullptr;
  // The entries of one second share their time text.
  support::SecondText time GUARDED_BY(mutex){FormatTime};
};

// Deliberately never destroyed: tasks may log while the process is ending.
State& GetState() {
  static State* state = new State();
  return *state;
}

// An entry's time, local and to the second (RFC 3339), made at most once a second.
std::string TimeText(std::chrono::system_clock::time_point now) {
  State& state = GetState();
  support::MutexLock lock(state.mutex);
  return state.time.At(now);
}

constexpr int kInitialThreshold = static_cast<int>(Level::Info);

// The threshold entries must pass to be made at all; raised to trace while a Capture is alive.
std::atomic<int> g_threshold{kInitialThreshold};
// The threshold that decides what reaches the outputs.
std::atomic<int> g_configured_threshold{kInitialThreshold};

void SetOutputs(Outputs outputs) {
  auto next = std::make_shared<const Outputs>(std::move(outputs));
  State& state = GetState();
  support::MutexLock lock(state.mutex);
  state.outputs.swap(next);
  // The previous set (and any writer only it held) goes when this scope and the entries still
  // writing through it are done.
}

void SetThreshold(int rank) {
  State& state = GetState();
  support::MutexLock lock(state.mutex);
  g_configured_threshold.store(rank);
  g_threshold.store(state.capture != nullptr ? static_cast<int>(Level::Trace) : rank);
}

// The level of a log file: its filter when given and valid, otherwise the default level.
Level FileLevel(const LogFile& file, Level default_level) {
  if (!file.LevelFilter) return default_level;
  if (auto parsed = ParseLevel(*file.LevelFilter)) return *parsed;
  Warn("failed to parse loglevel {} for {}", *file.LevelFilter, file.Filename);
  return default_level;
}

// The size limit in megabytes: 5 when absent, 100 when given as 0.
int64_t SizeLimitMb(const LogFile& file) {
  if (!file.SizeLimit) return 5;
  return *file.SizeLimit == 0 ? 100 : *file.SizeLimit;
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
  // 1. The default level. Its warning still goes out through the initial state (stderr).
  Level default_level = Level::Info;
  if (auto parsed = ParseLevel(config.DefaultLevel)) {
    default_level = *parsed;
  } else {
    Warn("failed to parse default loglevel {}, using info level", config.DefaultLevel);
  }
  // 2. Discard the logger's own output.
  Outputs outputs;
  outputs.console_fd = -1;
  SetOutputs(outputs);
  // 3. The global threshold. 4. The layout is fixed (see layout.h).
  SetThreshold(static_cast<int>(default_level));
  // 5. Console. Its warning is logged while no output is attached, so it is written nowhere.
  Level stdout_level = Level::Error;
  if (auto parsed = ParseLevel(config.StdoutLevel)) {
    stdout_level = *parsed;
  } else {
    Warn("failed to parse stdout loglevel {}, using error level", config.StdoutLevel);
  }
  outputs.console_fd = STDOUT_FILENO;
  outputs.console_max_rank = static_cast<int>(stdout_level);
  SetOutputs(outputs);
  // 6. Log files, in order; a warning about one reaches the files attached before it.
  for (const LogFile& file : config.LogFiles) {
    const Level file_level = FileLevel(file, default_level);
    // A file without a name has nowhere to go: it is not attached and its entries are dropped.
    if (file.Filename.empty()) continue;
    outputs.files.push_back(
        FileOutput{static_cast<int>(file_level),
                   std::make_shared<RotatingWriter>(file.Filename, SizeLimitMb(file))});
    SetOutputs(outputs);
  }
}

void ResetLogger() {
  SetOutputs(Outputs{});
  SetThreshold(kInitialThreshold);
}

void Log(Level level, std::string_view message, const support::Error& error) {
  if (!Enabled(level)) return;
  const int rank = static_cast<int>(level);
  std::shared_ptr<const Outputs> outputs;
  {
    State& state = GetState();
    support::MutexLock lock(state.mutex);
    if (state.capture != nullptr) {
      state.capture->Record(level, message, error.message());
      if (rank > g_configured_threshold.load(std::memory_order_relaxed)) return;
    }
    outputs = state.outputs;
  }
  const bool to_console = outputs->console_fd >= 0 && rank <= outputs->console_max_rank;
  bool to_files = false;
  for (const FileOutput& file : outputs->files) to_files = to_files || rank <= file.max_rank;
  if (!to_console && !to_files) return;

  const std::string time = TimeText(std::chrono::system_clock::now());
  if (to_console) {
    const std::string line = FormatConsoleLine(time, level, message, error);
    if (const support::Error err = support::WriteAll(outputs->console_fd, line); !err.ok()) {
      const std::string note =
          fmt::format("Failed to fire hook: write {}: {}\n",
                      outputs->console_fd == STDOUT_FILENO ? "/dev/stdout" : "/dev/stderr", err);
      (void)support::WriteAll(STDERR_FILENO, note);
      return;  // the entry is not offered to the outputs after the console
    }
  }
  if (!to_files) return;
  const std::string json_line = FormatJsonLine(time, level, message, error);
  for (const FileOutput& file : outputs->files) {
    if (rank <= file.max_rank) file.writer->Write(json_line);
  }
}

void LogFatal(std::string_view message, const support::Error& error) {
  Log(Level::Fatal, message, error);
  // Every output writes straight to its file descriptor: nothing is left to flush.
  std::_Exit(1);
}

Capture::Capture() : Capture(Level::Trace) {}

Capture::Capture(Level threshold) {
  State& state = GetState();
  support::MutexLock lock(state.mutex);
  g_threshold.store(static_cast<int>(threshold));
  state.capture = this;
}

Capture::~Capture() {
  State& state = GetState();
  support::MutexLock lock(state.mutex);
  if (state.capture == this) state.capture = nullptr;
  // The logger may have been set up while capturing: go back to the threshold now configured.
  g_threshold.store(g_configured_threshold.load());
}

void Capture::Record(Level level, std::string_view message, std::string_view error) {
  support::MutexLock lock(mutex);
  entries.push_back(CapturedEntry{level, std::string(message), std::string(error)});
}

std::vector<CapturedEntry> Capture::Entries() const {
  support::MutexLock lock(mutex);
  return entries;
}

std::size_t Capture::Count(Level level, std::string_view message) const {
  support::MutexLock lock(mutex);
  std::size_t n = 0;
  for (const auto& e : entries) {
    if (e.level == level && e.message == message) ++n;
  }
  return n;
}

std::vector<CapturedEntry> Capture::Find(std::string_view message) const {
  support::MutexLock lock(mutex);
  std::vector<CapturedEntry> found;
  for (const auto& e : entries) {
    if (e.message == message) found.push_back(e);
  }
  return found;
}

void Capture::Clear() {
  support::MutexLock lock(mutex);
  entries.clear();
}

}  // namespace logging
