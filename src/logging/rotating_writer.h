#pragma once
// A size-rotating log file writer.
//
// The file is opened at the first entry written to it (missing directories are created). Before
// an entry that would take the file beyond the size limit, the file is moved to a backup named
// "<base-without-extension>-YYYY-MM-DDTHH-MM-SS.mmm<extension>" (UTC, in the same directory) and
// a new empty file with the old one's permissions, owner and group takes its place. A background
// task of the writer keeps the 3 newest backups (a backup and its ".gz" twin count as one) and
// removes those whose time is more than 24 hours ago. Failures are never reported: the entry is
// lost for this file and the next entry tries again.
#include <condition_variable>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include "support/mutex.h"

namespace logging {

class RotatingWriter {
 public:
  // A size limit in bytes rather than megabytes.
  struct ByteLimit {
    int64_t bytes;
  };

  // size_limit_mb megabytes of 1,048,576 bytes; a negative limit means nothing is ever written.
  RotatingWriter(std::string filename, int64_t size_limit_mb);
  RotatingWriter(std::string filename, ByteLimit limit);
  // Stops the pruning task (waiting for a prune in progress).
  ~RotatingWriter();
  RotatingWriter(const RotatingWriter&) = delete;
  RotatingWriter& operator=(const RotatingWriter&) = delete;

  // Writes one whole entry. An entry longer than the size limit is not written. An empty file
  // name writes nothing.
  void Write(std::string_view entry);

  // Blocks until no pruning is requested or running. Lets tests observe the pruned directory.
  void WaitForPruning();

  int64_t size_limit() const { return sizeLimit; }

 private:
  bool OpenLocked(int64_t entry_size) REQUIRES(mutex);
  bool RotateLocked() REQUIRES(mutex);
  void CloseLocked() REQUIRES(mutex);
  void RequestPruning() EXCLUDES(pruneMutex);
  void PruneLoop() EXCLUDES(pruneMutex);
  void Prune();

  const std::string filename;
  const int64_t sizeLimit;  // bytes

  support::Mutex mutex ACQUIRED_BEFORE(pruneMutex);  // serializes writes and rotation
  int fd GUARDED_BY(mutex) = -1;
  int64_t written GUARDED_BY(mutex) = 0;

  support::Mutex pruneMutex;
  std::condition_variable pruneChanged;
  bool pruneRequested GUARDED_BY(pruneMutex) = false;
  bool pruning GUARDED_BY(pruneMutex) = false;
  bool stop GUARDED_BY(pruneMutex) = false;
  std::thread pruner GUARDED_BY(pruneMutex);  // started at the first pruning request
};

}  // namespace logging
