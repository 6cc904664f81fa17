#pragma once
// Heartbeat for the monitoring agent: one writer per process that periodically rewrites two
// files in the agent's spool directory.
//
//   <service>.txt        "<<<kq_generic_metrics>>>", the current-time line, one line per variable
//   <service>_stats.txt  "<<<stats>>>", "FORMAT=MLF1", one line per registered counter
//
// The metrics file is written to a hidden temporary file in the spool directory and renamed over
// the old one, so a reader always sees a complete file. The stats file is truncated and rewritten
// in place. Further files (e.g. Checkmk local checks) may be registered; each is written after the
// two, in the same safe way as the metrics file.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"
#include "support/mutex.h"

namespace chainmonitoring {

inline constexpr std::string_view kDefaultSpoolDirectory = "/var/lib/check_mk_agent/spool";
inline constexpr std::chrono::seconds kDefaultInterval{5};
// Longest single wait of the writer; keeps the deadline arithmetic far from overflow.
inline constexpr std::chrono::nanoseconds kMaxInterval = std::chrono::hours(24 * 365 * 100);

// The interval the writer waits between writes: kDefaultInterval for zero or less, at most
// kMaxInterval.
std::chrono::nanoseconds WriterInterval(std::chrono::nanoseconds interval);
// The same for a count of seconds, as the configuration gives it ("interval_in_sec").
std::chrono::nanoseconds WriterInterval(int64_t seconds);

// Direction of the traffic a counter describes.
enum class Prefix : int { FromRS = 0, ToRS = 1, FromZumi = 2, ToZumi = 3 };
// "FromRS", "ToRS", "FromZumi", "ToZumi"; "Prefix(<n>)" for any other value.
std::string String(Prefix prefix);

// One line of the metrics file; the writer uses only Serialize (the text after the application
// name).
class Variable {
 public:
  virtual ~Variable() = default;
  virtual std::string GetName() const = 0;
  virtual std::string GetValue() const = 0;
  virtual std::string Serialize() const = 0;
};

// One counter of the stats file; the writer uses only SerializeStat.
class Stats {
 public:
  virtual ~Stats() = default;
  virtual Prefix GetPrefix() const = 0;
  virtual std::string GetServiceName() const = 0;
  virtual std::string GetType() const = 0;
  virtual void IncrementNok() = 0;
  virtual void IncrementOk() = 0;
  virtual std::string SerializeStat() const = 0;
};

// A point in time as a metrics line: "multi,timestamp", "<item>,<sub item>", Unix seconds.
class Timestamp : public Variable {
 public:
  Timestamp(std::string typeName, std::string itemName, std::string subItemName,
            std::chrono::system_clock::time_point timeStamp)
      : typeName(std::move(typeName)),
        ItemName(std::move(itemName)),
        SubItemName(std::move(subItemName)),
        TimeStamp(timeStamp) {}

  // "<item>,<sub item>".
  std::string GetName() const override;
  // The Unix seconds as decimal text.
  std::string GetValue() const override;
  // "%-25s %-45s %d" of "multi,<type>", the item text and the Unix seconds.
  std::string Serialize() const override;

 private:
  std::string typeName;

 public:
  std::string ItemName;
  std::string SubItemName;
  std::chrono::system_clock::time_point TimeStamp;
};

// A Timestamp of type "timestamp".
Timestamp NewTimeStamp(std::string itemName, std::string subItemName,
                       std::chrono::system_clock::time_point timeStamp);

class ChainMonitoring {
 public:
  // A writer with the initial settings: the default spool directory, service name "default",
  // application name "VRK", no variables or counters. The service uses the one from GetInstance.
  ChainMonitoring();
  ChainMonitoring(const ChainMonitoring&) = delete;
  ChainMonitoring& operator=(const ChainMonitoring&) = delete;

  // Fails with "spool directory doesn't exist" (keeping the current directory) only when the
  // path does not exist; any other path, or a path that cannot be examined, is accepted.
  support::Error SetSpoolDirectory(const std::string& directory);
  // Names and the directory are set before Start and not changed while the writer runs.
  void SetServiceName(const std::string& name) { serviceName = name; }
  void SetApplicationName(const std::string& name) { applicationName = name; }

  const std::string& SpoolDirectory() const { return spoolDirectory; }
  const std::string& ServiceName() const { return serviceName; }
  const std::string& ApplicationName() const { return applicationName; }

  // <spool directory>/<service>.txt and <spool directory>/<service>_stats.txt, normalised.
  std::string GetSpoolFile() const;
  std::string GetStatsSpoolFile() const;

  // Registers a variable (written after the time line) or a counter, in order of registration.
  void AddVariable(std::shared_ptr<const Variable> variable);
  void AddStats(std::shared_ptr<const Stats> stats);
  // Registers a further file of the spool directory: at every write, after the two heartbeat
  // files, content() is written to a hidden temporary file and renamed to name (mode 0600).
  // content runs on the writer's thread.
  void AddSpoolFile(std::string name, std::function<std::string()> content);

  // Writes both files at once, then again each interval after the previous write finished,
  // until Stop. A write failure is logged and retried at the next interval. An interval of zero
  // or less means the default of 5 seconds. Returns true once stopped.
  bool Start(std::chrono::nanoseconds interval);
  // Cancels the writer: a running Start returns after its current write; a later Start writes
  // once and returns.
  void Stop();

  // One write of both files.
  support::Error serialize();
  // Writes "%-8s %s\n" of the application name and the variable's text.
  support::Error writeLine(int fd, const Variable& variable) const;
  // Writes the line and a line feed.
  static support::Error writeStatsLine(int fd, std::string_view line);
  // "<local RFC 3339 time with ' T'> <counter text>".
  static std::string generateStatsLine(std::chrono::system_clock::time_point time,
                                       const Stats& stats);

 private:
  std::string spoolDirectory;
  std::string applicationName;
  std::string serviceName;

  // Cancellation of the writer.
  support::Mutex ctxMutex;
  std::condition_variable ctxChanged;
  bool cancelled GUARDED_BY(ctxMutex) = false;

  support::Mutex variableLock ACQUIRED_BEFORE(statsLock);
  std::vector<std::shared_ptr<const Variable>> spoolVariables GUARDED_BY(variableLock);
  support::Mutex statsLock;
  std::vector<std::shared_ptr<const Stats>> spoolStats GUARDED_BY(statsLock);
  struct SpoolFile {
    std::string name;
    std::function<std::string()> content;
  };
  support::Mutex filesLock;
  std::vector<SpoolFile> spoolFiles GUARDED_BY(filesLock);
};

// The process's single writer, created on first use; it lives until the process ends.
ChainMonitoring& GetInstance();

}  // namespace chainmonitoring
