/*
 * Drives WriteAll with a pipe, a full device and unusable descriptors, and compares both the error
 * message and the byte count with what each case expects. A second thread drains the pipe all the
 * while, so that a write larger than the pipe can finish. What it collected is compared at the end
 * with the pipe cases' data in order.
 */
#include "support/write_all.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "expect_ok.h"

namespace support {
namespace {

// Reads fd to its end.
std::string Drain(int fd) {
  std::string all;
  char buffer[65536];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
    all.append(buffer, static_cast<std::size_t>(n));
  }
  return all;
}

TEST(WriteAllTest, WritesEverythingOrNamesTheFailure) {
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  const int readOnly = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(readOnly, 0);
  // Far more than a pipe holds at once: the writes are partial until the reader catches up.
  const std::string large(1 << 20, 'x');
  std::string got;
  std::thread reader([&] { got = Drain(pipeFds[0]); });

  struct Case {
    const char* name;
    int fd;
    std::string data;
    std::string error;
    int64_t written;
  };
  const Case cases[] = {
      {"small", pipeFds[1], "line\n", "", 5},
      {"partial writes", pipeFds[1], large, "", static_cast<int64_t>(large.size())},
      {"nothing to write, no write", -1, "", "", 0},
      {"closed descriptor", -1, "x", "Bad file descriptor", 0},
      {"not open for writing", readOnly, "x", "Bad file descriptor", 0},
      {"device full", full, "x", "No space left on device", 0},
  };
  for (const Case& c : cases) {
    int64_t written = 0;
    EXPECT_EQ(WriteAll(c.fd, c.data, &written).message(), c.error) << c.name;
    EXPECT_EQ(written, c.written) << c.name;
  }
  EXPECT_OK(WriteAll(pipeFds[1], "end"));  // *written is optional
  ::close(pipeFds[1]);
  // Drain ends only when read returns 0, which needs the write end closed first; joining before
  // that would hang. The join also makes got readable here without a lock.
  reader.join();
  EXPECT_EQ(got, "line\n" + large + "end");
  ::close(pipeFds[0]);
  ::close(full);
  ::close(readOnly);
}

}  // namespace
}  // namespace support
