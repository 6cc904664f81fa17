/*
 * Writes monitoring data into a spool directory, once at once and then at an interval, until told
 * to stop. Other threads register variables, stats and whole files through the Add methods, each
 * list under its own lock, and serialize writes them all in one pass. Start runs that loop on the
 * caller's thread and Stop ends it from another. The metrics file and the added files are built
 * under a temporary name and renamed into place, so a reader sees the old content or the new.
 */
#include "chainmonitoring/chainmonitoring.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "logging/logging.h"
#include "support/mutex.h"
#include "support/rfc3339.h"
#include "support/write_all.h"

namespace chainmonitoring {
namespace {

const char kOpenError[] = "failed to open spool file";

// Marks the descriptor as closed, so a second call on it does nothing.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The path is tidied as text only, without looking at the disk: "/spool/" and "./a.txt" give
// "/spool/a.txt". An absolute name would replace the directory.
std::string JoinPath(const std::string& directory, const std::string& name) {
  return (std::filesystem::path(directory) / name).lexically_normal().string();
}

}  // namespace

std::string String(Prefix prefix) {
  switch (prefix) {
    case Prefix::FromRS:
      return "FromRS";
    case Prefix::ToRS:
      return "ToRS";
    case Prefix::FromZumi:
      return "FromZumi";
    case Prefix::ToZumi:
      return "ToZumi";
  }
  // Reached only by a value outside the enumerators, which is shown by its number, such as
  // "Prefix(9)".
  return fmt::format("Prefix({})", static_cast<int>(prefix));
}

// The comma stays even when the sub-item name is empty; Serialize leaves it out then.
std::string Timestamp::GetName() const { return ItemName + "," + SubItemName; }

std::string Timestamp::GetValue() const {
  return std::to_string(
      std::chrono::floor<std::chrono::seconds>(TimeStamp.time_since_epoch()).count());
}

std::string Timestamp::Serialize() const {
  const std::string item =
      SubItemName.empty() ? ItemName : fmt::format("{},{}", ItemName, SubItemName);
  const std::string type = fmt::format("multi,{}", typeName);
  const int64_t seconds =
      std::chrono::floor<std::chrono::seconds>(TimeStamp.time_since_epoch()).count();
  // The widths are minimums: "multi,timestamp" has 15 characters and is padded to 25, while a
  // longer text is kept whole and pushes the next column right.
  return fmt::format("{:<25} {:<45} {}", type, item, seconds);
}

Timestamp NewTimeStamp(std::string itemName, std::string subItemName,
                       std::chrono::system_clock::time_point timeStamp) {
  return Timestamp("timestamp", std::move(itemName), std::move(subItemName), timeStamp);
}

ChainMonitoring::ChainMonitoring()
    : spoolDirectory(kDefaultSpoolDirectory), applicationName("VRK"), serviceName("default") {}

support::Error ChainMonitoring::SetSpoolDirectory(const std::string& directory) {
  std::error_code error;
  const auto status = std::filesystem::status(directory, error);
  // Only a path reported as not found is refused, and the directory set before then stays in use.
  if (status.type() == std::filesystem::file_type::not_found) {
    return support::Error("spool directory doesn't exist");
  }
  spoolDirectory = directory;
  return support::Error();
}

std::string ChainMonitoring::GetSpoolFile() const {
  return JoinPath(spoolDirectory, fmt::format("{}.txt", serviceName));
}

std::string ChainMonitoring::GetStatsSpoolFile() const {
  return JoinPath(spoolDirectory, fmt::format("{}_stats.txt", serviceName));
}

void ChainMonitoring::AddVariable(std::shared_ptr<const Variable> variable) {
  // Null is dropped here because serialize dereferences every entry without a test. The list
  // shares ownership, so the caller may let go of its pointer.
  if (!variable) return;
  support::MutexLock lock(variableLock);
  spoolVariables.push_back(std::move(variable));
}

void ChainMonitoring::AddStats(std::shared_ptr<const Stats> stats) {
  if (!stats) return;
  support::MutexLock lock(statsLock);
  spoolStats.push_back(std::move(stats));
}

void ChainMonitoring::AddSpoolFile(std::string name, std::function<std::string()> content) {
  // An empty function is dropped because serialize would throw on calling it.
  if (!content) return;
  support::MutexLock lock(filesLock);
  spoolFiles.push_back({std::move(name), std::move(content)});
}

// Zero or less means the default interval, and anything above kMaxInterval is cut to it.
std::chrono::nanoseconds WriterInterval(std::chrono::nanoseconds interval) {
  if (interval <= std::chrono::nanoseconds::zero()) return kDefaultInterval;
  return std::min(interval, kMaxInterval);
}

std::chrono::nanoseconds WriterInterval(int64_t seconds) {
  // Bounded before the conversion, which would overflow a nanosecond count for large values.
  constexpr int64_t kMaxSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(kMaxInterval).count();
  return WriterInterval(std::chrono::seconds(std::min(seconds, kMaxSeconds)));
}

// Blocks until Stop is called. A failed pass is logged and the loop goes on, so the next interval
// tries again. Start does not clear cancelled: called after Stop, it writes once and returns.
bool ChainMonitoring::Start(std::chrono::nanoseconds interval) {
  interval = WriterInterval(interval);

  auto writeOnce = [this] {
    if (const support::Error err = serialize(); !err.ok()) {
      logging::WithError(err).Error("failed to serialize chainmonitoring data");
    }
  };

  writeOnce();
  while (true) {
    {
      // Held for the wait only, so Stop need not wait for a pass that is being written.
      support::MutexLock lock(ctxMutex);
      // Taken after the last pass, so the interval runs between passes, not between their starts.
      // It is fixed before the loop so that a spurious wake-up does not lengthen the wait.
      const auto deadline = std::chrono::steady_clock::now() + interval;
      while (!cancelled && lock.WaitUntil(ctxChanged, deadline) == std::cv_status::no_timeout) {
      }
      if (cancelled) break;
    }
    writeOnce();
  }
  logging::Debug("Shutting down chainmonitoring writer");
  return true;
}

void ChainMonitoring::Stop() {
  {
    // Set under the mutex so that the writer cannot miss it between testing cancelled and starting
    // to wait. Stop returns without waiting for a running pass to end.
    support::MutexLock lock(ctxMutex);
    cancelled = true;
  }
  ctxChanged.notify_all();
}

support::Error ChainMonitoring::serialize() {
  const std::string spoolFile = GetSpoolFile();
  const std::string statsFile = GetStatsSpoolFile();

  // The temporary file lives beside the metrics file: the rename then stays on one file system
  // and replaces the file atomically. The leading "." keeps the agent from reading it.
  std::string tempPath = JoinPath(spoolDirectory, fmt::format(".{}.txt.XXXXXX", serviceName));
  // mkstemp fills in the X's inside tempPath, so the later rename and unlink use the name really
  // created.
  int tempFd = ::mkstemp(tempPath.data());
  if (tempFd < 0) return support::Error(kOpenError);
  ::fchmod(tempFd, S_IRUSR | S_IWUSR);

  // Opened before the metrics are written, so a failure here leaves the previous metrics file in
  // place.
  int statsFd = ::open(statsFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (statsFd < 0) {
    ::unlink(tempPath.c_str());
    CloseFd(tempFd);
    return support::Error(kOpenError);
  }

  // Failures of single writes are not reported: the next write replaces an incomplete file.
  (void)support::WriteAll(tempFd, "<<<kq_generic_metrics>>>\n");
  (void)support::WriteAll(statsFd, "<<<stats>>>\nFORMAT=MLF1\n");
  (void)writeLine(tempFd,
                  NewTimeStamp("Current_DateTime", "DateTime", std::chrono::system_clock::now()));

  // Held until serialize returns, so the stats and files locks are taken inside it. Code that
  // holds either of those must not take this one, or the two could deadlock.
  support::MutexLock variables(variableLock);
  for (const auto& variable : spoolVariables) (void)writeLine(tempFd, *variable);

  if (::rename(tempPath.c_str(), spoolFile.c_str()) != 0) {
    // Saved first, because unlink and close may overwrite errno before the message is made.
    const int renameErrno = errno;
    ::unlink(tempPath.c_str());
    CloseFd(tempFd);
    CloseFd(statsFd);
    return support::Error::Format("rename {} {}: {}", tempPath, spoolFile,
                                  std::system_category().message(renameErrno));
  }

  {
    support::MutexLock stats(statsLock);
    for (const auto& counter : spoolStats) {
      (void)writeStatsLine(statsFd, generateStatsLine(std::chrono::system_clock::now(), *counter));
    }
  }
  CloseFd(statsFd);
  CloseFd(tempFd);

  support::MutexLock files(filesLock);
  // The files are replaced one by one, and the first failure ends the pass: those before it are
  // new, it and those after it keep their old content.
  for (const SpoolFile& file : spoolFiles) {
    std::string path = JoinPath(spoolDirectory, fmt::format(".{}.XXXXXX", file.name));
    const int fd = ::mkstemp(path.data());
    if (fd < 0) return support::Error(kOpenError);
    ::fchmod(fd, S_IRUSR | S_IWUSR);
    // The content function runs with the variable and file locks held, so a slow one makes
    // AddVariable and AddSpoolFile wait.
    const bool written = support::WriteAll(fd, file.content()).ok();
    // Closed whether or not the write succeeded, and checked because some file systems report a
    // failed write only at close. Either failure keeps the old target.
    const bool closed = ::close(fd) == 0;
    const std::string target = JoinPath(spoolDirectory, file.name);
    if (!written || !closed) {
      ::unlink(path.c_str());
      return support::Error::Format("failed to write spool file {}", target);
    }
    if (::rename(path.c_str(), target.c_str()) != 0) {
      const int renameErrno = errno;
      ::unlink(path.c_str());
      return support::Error::Format("rename {} {}: {}", path, target,
                                    std::system_category().message(renameErrno));
    }
  }
  return support::Error();
}

support::Error ChainMonitoring::writeLine(int fd, const Variable& variable) const {
  // The application name is padded to 8 characters, so "VRK" is followed by five spaces and the
  // separating one.
  const std::string line = fmt::format("{:<8} {}\n", applicationName, variable.Serialize());
  if (!support::WriteAll(fd, line).ok()) {
    return support::Error("failed to write variable line to spoolfile");
  }
  return support::Error();
}

support::Error ChainMonitoring::writeStatsLine(int fd, std::string_view line) {
  const std::string text = fmt::format("{}\n", line);
  if (!support::WriteAll(fd, text).ok()) {
    return support::Error("failed to write stats line to spoolfile");
  }
  return support::Error();
}

std::string ChainMonitoring::generateStatsLine(std::chrono::system_clock::time_point time,
                                               const Stats& stats) {
  std::string stamp = support::FormatRfc3339Local(time);
  // The first T is the one between date and time, as only digits and dashes come before it; it
  // gets a space in front, so "T10:00:00" becomes a word of its own.
  if (const auto t = stamp.find('T'); t != std::string::npos) stamp.replace(t, 1, " T");
  return fmt::format("{} {}", stamp, stats.SerializeStat());
}

ChainMonitoring& GetInstance() {
  // Guards the creation, so that two threads making the first call get the same instance.
  static std::mutex lock;
  static ChainMonitoring* singleInstance = nullptr;
  std::lock_guard guard(lock);
  // Left alive at exit so that a thread still using it then does not touch a destroyed object.
  if (singleInstance == nullptr) singleInstance = new ChainMonitoring();  // never destroyed
  return *singleInstance;
}

}  // namespace chainmonitoring
