#pragma once
// A size-rotating log file writer: opens its file at the first write, rotates it into a backup
// named with the UTC time to the millisecond when the next entry would exceed the size limit,
// keeps 3 backups of at most 24 hours, and prunes older ones in a background task.
#include <cstdint>
#include <string>
#include <string_view>

namespace logging {

class RotatingWriter {
 public:
  RotatingWriter(std::string filename, int64_t size_limit_mb);
  ~RotatingWriter();
  RotatingWriter(const RotatingWriter&) = delete;
  RotatingWriter& operator=(const RotatingWriter&) = delete;

  // Writes one whole entry. Failures are not reported: the entry is lost for this file and the
  // next entry tries again.
  void Write(std::string_view entry);

 private:
  std::string filename_;
  int64_t size_limit_;
};

}  // namespace logging
