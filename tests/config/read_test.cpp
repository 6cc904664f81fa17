#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/config.h"

namespace config {
namespace {

namespace fs = std::filesystem;

class ReadConfigTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "dml_config_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& bytes) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  // readConfig on a command line built from args.
  static support::Result<std::string> Read(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    return readConfig(static_cast<int>(args.size()), argv.data());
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
    const auto [got, err] = Read(args);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(got, bytes);
  }
}

TEST_F(ReadConfigTest, ReadingErrorsNameThePathAndReason) {
  const std::string missing = (dir_ / "missing.yml").string();
  EXPECT_EQ(Read({"dml", "-config", missing}).second.message(),
            "open " + missing + ": no such file or directory");
  EXPECT_EQ(Read({"dml", "-config="}).second.message(), "open : no such file or directory");
  EXPECT_EQ(Read({"dml", "-config", dir_.string()}).second.message(),
            "read " + dir_.string() + ": is a directory");

  const std::string fifo = (dir_ / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(Read({"dml", "-config", fifo}).second.message(),
            "read " + fifo + ": not a regular file");

  const std::string big = Write("big.yml", std::string(kMaxConfigFileSize + 1, '#'));
  EXPECT_EQ(Read({"dml", "-config", big}).second.message(),
            "read " + big + ": file is larger than the limit of 1048576 bytes");
  const std::string limit = Write("limit.yml", std::string(kMaxConfigFileSize, '#'));
  EXPECT_FALSE(Read({"dml", "-config", limit}).second);

  if (::geteuid() != 0) {
    const std::string secret = Write("secret.yml", "x");
    ::chmod(secret.c_str(), 0);
    EXPECT_EQ(Read({"dml", "-config", secret}).second.message(),
              "open " + secret + ": permission denied");
  }
}

TEST_F(ReadConfigTest, WithoutOptionTheDefaultPathIsRead) {
  const auto [got, err] = Read({"dml", "positional", "-config", Write("a.yml", "")});
  EXPECT_THAT(err.message(), testing::HasSubstr("/etc/zumi/device_monitoring_logic.yml"));
}

TEST(ReadConfigDeathTest, HelpAndBadCommandLineEndTheProcess) {
  std::vector<std::string> help = {"./dml", "-help"};
  std::vector<char*> helpArgv = {help[0].data(), help[1].data(), nullptr};
  EXPECT_EXIT(readConfig(2, helpArgv.data()), testing::ExitedWithCode(0),
              "^Usage of ./dml:\n  -config string\n");
  std::vector<std::string> bad = {"./dml", "-x"};
  std::vector<char*> badArgv = {bad[0].data(), bad[1].data(), nullptr};
  EXPECT_EXIT(readConfig(2, badArgv.data()), testing::ExitedWithCode(2),
              "^flag provided but not defined: -x\nUsage of ./dml:\n");
}

}  // namespace
}  // namespace config
