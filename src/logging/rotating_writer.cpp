#include "logging/rotating_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "support/write_all.h"

namespace logging {

namespace {

constexpr int64_t kBytesPerMegabyte = 1048576;
constexpr std::size_t kBackupsKept = 3;
constexpr int64_t kMaxBackupAgeMs = int64_t{24} * 60 * 60 * 1000;
constexpr std::size_t kTimeLength = 23;  // YYYY-MM-DDTHH-MM-SS.mmm
constexpr mode_t kDirMode = 0744;
constexpr mode_t kFileMode = 0644;

int64_t MegabytesToBytes(int64_t mb) {
  if (mb > std::numeric_limits<int64_t>::max() / kBytesPerMegabyte) {
    return std::numeric_limits<int64_t>::max();
  }
  if (mb < 0) return -1;
  return mb * kBytesPerMegabyte;
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct NameParts {
  std::string dir;   // never empty
  std::string stem;  // base name without its extension
  std::string ext;   // from the last '.' of the base name on; may be empty
};

NameParts SplitName(std::string_view filename) {
  const std::size_t slash = filename.rfind('/');
  std::string_view dir = ".";
  std::string_view base = filename;
  if (slash != std::string_view::npos) {
    dir = filename.substr(0, slash == 0 ? 1 : slash);
    base = filename.substr(slash + 1);
  }
  const std::size_t dot = base.rfind('.');
  const std::string_view ext =
      dot == std::string_view::npos ? std::string_view() : base.substr(dot);
  return NameParts{std::string(dir), std::string(base.substr(0, dot)), std::string(ext)};
}

std::string FormatBackupTime(int64_t ms) {
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm utc{};
  gmtime_r(&secs, &utc);
  return fmt::format("{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}", utc.tm_year + 1900,
                     utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, ms % 1000);
}

// Reads a backup time (YYYY-MM-DDTHH-MM-SS.mmm, UTC) into milliseconds since the epoch.
std::optional<int64_t> ParseBackupTime(std::string_view s) {
  if (s.size() != kTimeLength) return std::nullopt;
  static constexpr char kPattern[] = "dddd-dd-ddTdd-dd-dd.ddd";
  for (std::size_t i = 0; i < kTimeLength; ++i) {
    if (kPattern[i] == 'd') {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
    } else if (s[i] != kPattern[i]) {
      return std::nullopt;
    }
  }
  auto num = [&](std::size_t pos, std::size_t len) {
    int v = 0;
    for (std::size_t i = pos; i < pos + len; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  std::tm t{};
  t.tm_year = num(0, 4) - 1900;
  t.tm_mon = num(5, 2) - 1;
  t.tm_mday = num(8, 2);
  t.tm_hour = num(11, 2);
  t.tm_min = num(14, 2);
  t.tm_sec = num(17, 2);
  if (t.tm_mon < 0 || t.tm_mon > 11 || t.tm_mday < 1 || t.tm_mday > 31 || t.tm_hour > 23 ||
      t.tm_min > 59 || t.tm_sec > 60) {
    return std::nullopt;
  }
  const std::time_t secs = timegm(&t);
  return static_cast<int64_t>(secs) * 1000 + num(20, 3);
}

// The system's text for an errno value.
support::Error SystemError(int err) { return support::Error(std::system_category().message(err)); }

RotatingWriter::FileCalls WithSystemCalls(RotatingWriter::FileCalls calls) {
  if (!calls.write) calls.write = ::write;
  if (!calls.truncate) calls.truncate = ::ftruncate;
  return calls;
}

// Creates every missing directory of dir (rwxr--r--).
void MakeDirectories(const std::string& dir) {
  std::filesystem::path partial;
  for (const auto& part : std::filesystem::path(dir)) {
    partial /= part;
    if (::mkdir(partial.c_str(), kDirMode) != 0 && errno != EEXIST) return;
  }
}

}  // namespace

RotatingWriter::RotatingWriter(std::string filename, int64_t size_limit_mb)
    : RotatingWriter(std::move(filename), ByteLimit{MegabytesToBytes(size_limit_mb)}) {}

RotatingWriter::RotatingWriter(std::string filename, ByteLimit limit)
    : RotatingWriter(std::move(filename), limit, FileCalls{}) {}

RotatingWriter::RotatingWriter(std::string filename, ByteLimit limit, FileCalls calls)
    : filename(std::move(filename)),
      sizeLimit(limit.bytes),
      calls(WithSystemCalls(std::move(calls))) {}

RotatingWriter::~RotatingWriter() {
  std::thread stopping;
  {
    support::MutexLock lock(pruneMutex);
    stop = true;
    stopping = std::move(pruner);
  }
  pruneChanged.notify_all();
  if (stopping.joinable()) stopping.join();
  support::MutexLock lock(mutex);
  CloseLocked();
}

void RotatingWriter::Write(std::string_view entry) {
  const auto size = static_cast<int64_t>(entry.size());
  if (filename.empty() || size > sizeLimit) return;
  support::MutexLock lock(mutex);
  const support::Error err = WriteLocked(entry);
  // Only the turns between writing and failing are reported, so a full disk does not flood
  // stderr. One write(2) keeps each report a whole line.
  if (!err.ok() && !failing) {
    (void)support::WriteAll(
        STDERR_FILENO,
        fmt::format("log file {}: cannot write ({}); entries are dropped until it can be written "
                    "again\n",
                    filename, err));
  } else if (err.ok() && failing) {
    (void)support::WriteAll(STDERR_FILENO, fmt::format("log file {}: writing again\n", filename));
  }
  failing = !err.ok();
}

support::Error RotatingWriter::WriteLocked(std::string_view entry) {
  // After a torn entry, a newline goes first so the entry starts a line of its own.
  const int64_t needed = static_cast<int64_t>(entry.size()) + (tornTail ? 1 : 0);
  if (fd < 0) {
    if (support::Error err = OpenLocked(needed); !err.ok()) return err;
  } else if (written + needed > sizeLimit) {
    if (support::Error err = RotateLocked(); !err.ok()) return err;
  }
  std::string line;
  std::string_view data = entry;
  if (tornTail) {
    line.reserve(entry.size() + 1);
    line.push_back('\n');
    line.append(entry);
    data = line;
  }
  const int64_t start = written;
  int64_t done = 0;
  support::Error err = support::WriteAll(fd, data, &done, calls.write);
  if (err.ok()) {
    written += done;
    tornTail = false;
    return err;
  }
  // Take back the part written. Whether that works or not, the file is closed and the next entry
  // opens it again, reading its size afresh.
  if (done > 0 && calls.truncate(fd, static_cast<off_t>(start)) != 0) tornTail = true;
  CloseLocked();
  return err;
}

support::Error RotatingWriter::OpenLocked(int64_t entry_size) {
  MakeDirectories(SplitName(filename).dir);
  struct stat st {};
  if (::stat(filename.c_str(), &st) != 0) {
    if (errno != ENOENT) return SystemError(errno);
    fd = ::open(filename.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, kFileMode);
    if (fd < 0) return SystemError(errno);
    written = 0;
    tornTail = false;
  } else if (!S_ISREG(st.st_mode)) {
    return support::Error("not a regular file");  // never move a directory or a device aside
  } else if (st.st_size + entry_size >= sizeLimit) {
    return RotateLocked();
  } else {
    fd = ::open(filename.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return RotateLocked();
    written = st.st_size;
  }
  RequestPruning();
  return support::Error();
}

support::Error RotatingWriter::RotateLocked() {
  CloseLocked();
  mode_t mode = kFileMode;
  std::optional<std::pair<uid_t, gid_t>> owner;
  struct stat st {};
  if (::stat(filename.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
    owner.emplace(st.st_uid, st.st_gid);
    const NameParts parts = SplitName(filename);
    // Two rotations within one millisecond would share a backup name; the later one takes the
    // next free millisecond instead of replacing the earlier backup.
    int64_t ms = NowMs();
    std::string backup;
    for (int attempt = 0; attempt < 1000; ++attempt, ++ms) {
      backup = fmt::format("{}/{}-{}{}", parts.dir, parts.stem, FormatBackupTime(ms), parts.ext);
      struct stat existing {};
      if (::lstat(backup.c_str(), &existing) != 0 && errno == ENOENT) break;
    }
    if (::rename(filename.c_str(), backup.c_str()) != 0) return SystemError(errno);
  } else if (errno != ENOENT) {
    return SystemError(errno);
  }
  fd = ::open(filename.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, mode);
  if (fd < 0) return SystemError(errno);
  written = 0;
  tornTail = false;
  if (owner) {
    (void)::fchmod(fd, mode);
    // Best effort: a writer that may not give the file away (not root) keeps it as its own.
    [[maybe_unused]] const int chowned = ::fchown(fd, owner->first, owner->second);
  }
  RequestPruning();
  return support::Error();
}

void RotatingWriter::CloseLocked() {
  if (fd >= 0) ::close(fd);
  fd = -1;
  written = 0;
}

void RotatingWriter::RequestPruning() {
  bool pruneHere = false;
  {
    support::MutexLock lock(pruneMutex);
    if (stop) return;
    pruneRequested = true;
    if (pruner.joinable()) {
      pruneChanged.notify_all();
      return;
    }
    try {
      pruner = std::thread([this] { PruneLoop(); });
    } catch (const std::system_error&) {
      // No thread to be had: prune here instead.
      pruneRequested = false;
      pruneHere = true;
    }
  }
  if (pruneHere) Prune();
}

void RotatingWriter::WaitForPruning() {
  support::MutexLock lock(pruneMutex);
  while (!stop && pruner.joinable() && (pruneRequested || pruning)) lock.Wait(pruneChanged);
}

void RotatingWriter::PruneLoop() {
  support::MutexLock lock(pruneMutex);
  for (;;) {
    while (!stop && !pruneRequested) lock.Wait(pruneChanged);
    if (stop) return;
    pruneRequested = false;  // requests arriving from here on ask for one more pass
    pruning = true;
    lock.Unlock();
    Prune();
    lock.Lock();
    pruning = false;
    pruneChanged.notify_all();
  }
}

void RotatingWriter::Prune() {
  const NameParts parts = SplitName(filename);
  DIR* dir = ::opendir(parts.dir.c_str());
  if (dir == nullptr) return;
  const std::string prefix = parts.stem + "-";
  const std::string gz_ext = parts.ext + ".gz";
  // Backups by the time in their names; a backup and its ".gz" twin share one entry.
  std::map<int64_t, std::vector<std::string>, std::greater<>> backups;
  // readdir is safe here: no other thread reads this directory stream.
  while (const dirent* e = ::readdir(dir)) {  // NOLINT(concurrency-mt-unsafe)
    const std::string_view name(e->d_name);
    if (name.size() < prefix.size() + kTimeLength || name.substr(0, prefix.size()) != prefix) {
      continue;
    }
    const std::string_view rest = name.substr(prefix.size() + kTimeLength);
    if (rest != parts.ext && rest != gz_ext) continue;
    const auto ms = ParseBackupTime(name.substr(prefix.size(), kTimeLength));
    if (!ms) continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) {
      continue;
    }
    backups[*ms].emplace_back(name);
  }
  const int64_t oldest_kept = NowMs() - kMaxBackupAgeMs;
  std::size_t rank = 0;
  for (const auto& [ms, names] : backups) {
    if (rank++ < kBackupsKept && ms >= oldest_kept) continue;
    for (const std::string& name : names) (void)::unlinkat(::dirfd(dir), name.c_str(), 0);
  }
  ::closedir(dir);
}

}  // namespace logging
