#pragma once
// Test support: records every log entry while alive. The constructor raises the global threshold
// to trace so that every entry reaches the capture; the destructor restores the threshold.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "logging/logging.h"
#include "support/mutex.h"

namespace logging {

struct CapturedEntry {
  Level level;
  std::string message;
  std::string error;  // text of the field "error"; empty when the entry has none
};

class Capture {
 public:
  Capture();
  // Sets the global threshold to this level instead, so that only entries up to it are made.
  explicit Capture(Level threshold);
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<CapturedEntry> Entries() const;
  // Entries of this level with exactly this message.
  std::size_t Count(Level level, std::string_view message) const;
  bool Contains(Level level, std::string_view message) const { return Count(level, message) > 0; }
  // The first entry with exactly this message; nullptr-like empty entry when there is none.
  std::vector<CapturedEntry> Find(std::string_view message) const;
  void Clear();

  // Called by the logger for every entry that passes the threshold.
  void Record(Level level, std::string_view message, std::string_view error);

 private:
  mutable support::Mutex mutex;
  std::vector<CapturedEntry> entries GUARDED_BY(mutex);
};

}  // namespace logging
