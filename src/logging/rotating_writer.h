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
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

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

  int64_t size_limit() const { return size_limit_; }

 private:
  bool OpenLocked(int64_t entry_size);
  bool RotateLocked();
  void CloseLocked();
  void RequestPruning();
  void PruneLoop();
  void Prune();

  const std::string filename_;
  const int64_t size_limit_;  // bytes

  std::mutex mutex_;  // serializes writes and rotation; taken before prune_mutex_
  int fd_ = -1;
  int64_t written_ = 0;

  std::mutex prune_mutex_;
  std::condition_variable prune_cv_;
  bool prune_requested_ = false;
  bool pruning_ = false;
  bool stop_ = false;
  std::thread pruner_;  // started at the first pruning request
};

}  // namespace logging
