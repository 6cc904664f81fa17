#pragma once
// A size-rotating log file writer.
//
// The file is opened at the first entry written to it (missing directories are created). Before
// an entry that would take the file beyond the size limit, the file is moved to a backup named
// "<base-without-extension>-YYYY-MM-DDTHH-MM-SS.mmm<extension>" (UTC, in the same directory) and
// a new empty file with the old one's permissions, owner and group takes its place. A background
// task of the writer keeps the 3 newest backups (a backup and its ".gz" twin count as one) and
// removes those whose time is more than 24 hours ago.
//
// An entry is written whole or not at all. When a write fails part-way (the disk is full, say),
// the file is truncated back to where the entry began. Any failed entry is lost for this file,
// and the file is closed; the next entry opens it again. Should the truncation fail as well, the
// file may end in a torn entry: the next entry written to it then starts with a newline, so it
// stands on a line of its own and the torn part stays a line by itself. A new file (created or
// started by a rotation) ends in nothing torn.
//
// Failures are reported on stderr, but only when the writer turns from writing to failing and
// back, one line each (<error> is the system's text for the error):
//   log file <path>: cannot write (<error>); entries are dropped until it can be written again
//   log file <path>: writing again
// A failure is an entry lost for an error of the system in opening, rotating or writing the file;
// the second line comes with the first entry written whole after failures. Entries longer than
// the size limit are dropped without a report.
#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "support/error.h"
#include "support/mutex.h"
#include "support/write_all.h"

namespace logging {

class RotatingWriter {
 public:
  // A size limit in bytes rather than megabytes.
  struct ByteLimit {
    int64_t bytes;
  };

  // The calls that put an entry's bytes into the file and take back a part-written one, as
  // write(2) and ftruncate(2) make them (returning -1 and setting errno on failure). Tests stand
  // in for them to make the file fail; a call left empty is the system's.
  struct FileCalls {
    support::WriteCall write;
    std::function<int(int fd, off_t length)> truncate;
  };

  // size_limit_mb megabytes of 1,048,576 bytes; a negative limit means nothing is ever written.
  RotatingWriter(std::string filename, int64_t size_limit_mb);
  RotatingWriter(std::string filename, ByteLimit limit);
  RotatingWriter(std::string filename, ByteLimit limit, FileCalls calls);
  // Stops the pruning task (waiting for a prune in progress).
  ~RotatingWriter();
  RotatingWriter(const RotatingWriter&) = delete;
  RotatingWriter& operator=(const RotatingWriter&) = delete;

  // Writes one whole entry, or none of it. An entry longer than the size limit is not written. An
  // empty file name writes nothing.
  void Write(std::string_view entry);

  // Blocks until no pruning is requested or running. Lets tests observe the pruned directory.
  void WaitForPruning();

  int64_t size_limit() const { return sizeLimit; }

 private:
  support::Error WriteLocked(std::string_view entry) REQUIRES(mutex);
  support::Error OpenLocked(int64_t entry_size) REQUIRES(mutex);
  support::Error RotateLocked() REQUIRES(mutex);
  void CloseLocked() REQUIRES(mutex);
  void RequestPruning() EXCLUDES(pruneMutex);
  void PruneLoop() EXCLUDES(pruneMutex);
  void Prune();

  const std::string filename;
  const int64_t sizeLimit;  // bytes
  const FileCalls calls;

  support::Mutex mutex ACQUIRED_BEFORE(pruneMutex);  // serializes writes and rotation
  int fd GUARDED_BY(mutex) = -1;
  int64_t written GUARDED_BY(mutex) = 0;
  bool tornTail GUARDED_BY(mutex) = false;  // the file may end in a part-written entry
  bool failing GUARDED_BY(mutex) = false;   // the last entry was lost for an error

  support::Mutex pruneMutex;
  std::condition_variable pruneChanged;
  bool pruneRequested GUARDED_BY(pruneMutex) = false;
  bool pruning GUARDED_BY(pruneMutex) = false;
  bool stop GUARDED_BY(pruneMutex) = false;
  std::thread pruner GUARDED_BY(pruneMutex);  // started at the first pruning request
};

}  // namespace logging
