#include "logging/rotating_writer.h"

#include <cstdio>

namespace logging {

// Placeholder: appends without rotation.
RotatingWriter::RotatingWriter(std::string filename, int64_t size_limit_mb)
    : filename_(std::move(filename)), size_limit_(size_limit_mb * 1048576) {}
RotatingWriter::~RotatingWriter() = default;

void RotatingWriter::Write(std::string_view entry) {
  if (static_cast<int64_t>(entry.size()) > size_limit_) return;
  if (FILE* f = std::fopen(filename_.c_str(), "a")) {
    std::fwrite(entry.data(), 1, entry.size(), f);
    std::fclose(f);
  }
}

}  // namespace logging
