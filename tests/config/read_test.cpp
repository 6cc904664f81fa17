/*
 * Tests the way from command line args to the bytes of the config file: ParseCommandLine picks a
 * path, and readConfigFile returns the contents or an error that names the failing step, the path
 * and the reason. The fixture gives each test a fresh directory, which also holds the default
 * path. A test therefore creates its file first and then passes the path to Read.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../support/expect_ok.h"
#include "config/config.h"

namespace config {
namespace {

namespace fs = std::filesystem;

class ReadConfigTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "dml_config_XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs a writable buffer, and pattern holds the real
    // name only after this call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& bytes) {
    const std::string path = (dir_ / name).string();
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before the path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  // The file that the command line args names, read as start-up reads it; the default path is
  // one in the test's directory, never the machine's own.
  support::Result<std::string> Read(const std::vector<std::string>& args) const {
    const CommandLine commandLine = ParseCommandLine(args, (dir_ / "default.yml").string());
    EXPECT_EQ(commandLine.exitStatus, -1) << commandLine.stderrText;
    return readConfigFile(commandLine.configPath);
  }

  fs::path dir_;
};

TEST_F(ReadConfigTest, ReadsTheWholeFileFromEachOptionForm) {
  std::string bytes = "device_status_server:\n  address: x\n";
  bytes += std::string(200000, '#');  // beyond one read() chunk
  bytes.push_back('\0');
  const std::string path = Write("dml.yml", bytes);
  for (const auto& args : std::vector<std::vector<std::string>>{{"dml", "-config", path},
                                                                {"dml", "--config=" + path},
                                                                {"dml", "-config=" + path, "x"}}) {
    const support::Result<std::string> got = Read(args);
    ASSERT_OK(got);
    EXPECT_EQ(got.value(), bytes);
  }
}

TEST_F(ReadConfigTest, ReadingErrorsNameThePathAndReason) {
  const std::string missing = (dir_ / "missing.yml").string();
  EXPECT_EQ(Read({"dml", "-config", missing}).error().message(),
            "open " + missing + ": no such file or directory");
  // Nothing after '=' means an empty path, not a return to the default file.
  EXPECT_EQ(Read({"dml", "-config="}).error().message(), "open : no such file or directory");
  // A directory can be opened for reading, so the error comes from the next step and begins with
  // "read".
  EXPECT_EQ(Read({"dml", "-config", dir_.string()}).error().message(),
            "read " + dir_.string() + ": is a directory");

  const std::string fifo = (dir_ / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // No process has the FIFO open for writing, so a plain blocking open would hang here instead of
  // failing.
  EXPECT_EQ(Read({"dml", "-config", fifo}).error().message(),
            "read " + fifo + ": not a regular file");

  // The limit is inclusive: 1048577 bytes are refused, 1048576 are read.
  const std::string big = Write("big.yml", std::string(kMaxConfigFileSize + 1, '#'));
  EXPECT_EQ(Read({"dml", "-config", big}).error().message(),
            "read " + big + ": file is larger than the limit of 1048576 bytes");
  const std::string limit = Write("limit.yml", std::string(kMaxConfigFileSize, '#'));
  EXPECT_OK(Read({"dml", "-config", limit}));
}

// Root reads any file, so the reader drops to the user nobody first, in a child process of its
// own.
TEST_F(ReadConfigTest, UnreadableFileNamesPermissionDenied) {
  const std::string secret = Write("secret.yml", "x");
  ASSERT_EQ(::chmod(secret.c_str(), 0), 0);
  // mkdtemp creates the directory with mode 0700. Without this change, nobody would be stopped at
  // the directory, and the file's own mode would go untested.
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  // The group changes before the user, because setgid needs the privilege that setuid gives up.
  EXPECT_EXIT(
      {
        constexpr uid_t kNobody = 65534;
        if (::geteuid() == 0 && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
          std::fputs("cannot become nobody", stderr);
          std::_Exit(3);
        }
        std::fputs(Read({"dml", "-config", secret}).error().message().c_str(), stderr);
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "^open .*/secret\\.yml: permission denied$");
}

TEST_F(ReadConfigTest, WithoutOptionTheDefaultPathIsRead) {
  const std::string path = (dir_ / "default.yml").string();
  EXPECT_EQ(Read({"dml"}).error().message(), "open " + path + ": no such file or directory");
  Write("default.yml", "from the default path");
  // Options end at the first positional argument, so this -config is ignored. Its file is empty,
  // so reading it by mistake would give a different result.
  const support::Result<std::string> got =
      Read({"dml", "positional", "-config", Write("a.yml", "")});
  ASSERT_OK(got);
  EXPECT_EQ(got.value(), "from the default path");
}

}  // namespace
}  // namespace config
