/*
 * Checks the spool writer on real files: single lines are composed, serialize() puts them into a
 * metrics file and a stats file of the spool directory, and Start() repeats that at an interval
 * until Stop(). The tests that write files share a fixture with a temporary directory and an
 * instance of its own, so the settings of the process-wide instance stay as they were created,
 * which one test asserts. Start() blocks, so it runs on a second thread; the test polls for its
 * effect, calls Stop() and then joins. The process-wide writer is started in a child process.
 */
#include "chainmonitoring/chainmonitoring.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "../support/expect_ok.h"
#include "../testing/eventually.h"
#include "chainmonitoring/setup.h"
#include "logging/capture.h"

namespace chainmonitoring {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;
using namespace std::chrono_literals;

// A file that cannot be opened reads as an empty text, so a missing file shows up as a failed
// comparison and not as an error of its own.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// Names beginning with a dot are included, so a leftover hidden temporary file is noticed. The
// iteration order is unspecified; sorting lets the tests name the entries in a fixed order.
std::vector<std::string> DirectoryEntries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

mode_t Mode(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The mask drops the file type bits and keeps the permissions with the setuid, setgid and sticky
  // bits. After a failed stat the zeroed struct gives 0.
  return st.st_mode & 07777;
}

mode_t CurrentUmask() {
  // The umask can be read only by setting another one, so it is 0 for a moment and then put back.
  // It belongs to the whole process: a file that another thread creates in between gets unmasked
  // permissions, so call this while no writer thread runs.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// A fresh directory per test, removed afterwards.
class SpoolDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "chainmon_test.XXXXXX").string();
    // mkdtemp writes the six replaced characters into the text it is given, hence the writable
    // string. dir_ is assigned only after it succeeded.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    monitoring_.SetServiceName("device_monitoring_logic");
    monitoring_.SetApplicationName("DM");
  }
  void TearDown() override {
    // The error_code overload keeps a failed removal from throwing. If SetUp stopped before dir_
    // was assigned, the path is empty and nothing is removed.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  fs::path dir_;
  ChainMonitoring monitoring_;
};

// A variable whose line counts how often it was written and when.
class CountingVariable : public Variable {
 public:
  std::string GetName() const override { return "count"; }
  std::string GetValue() const override { return std::to_string(Count()); }
  // The new time is stored first and the size taken under the same lock, so the first line reads
  // "count 1" and the number matches the stored times. The steady clock keeps the gaps between
  // writes independent of changes to the system time.
  std::string Serialize() const override {
    std::lock_guard lock(mutex_);
    times_.push_back(std::chrono::steady_clock::now());
    return "count " + std::to_string(times_.size());
  }
  size_t Count() const {
    std::lock_guard lock(mutex_);
    return times_.size();
  }
  // Returns a copy, so the caller can walk through it without holding the lock.
  std::vector<std::chrono::steady_clock::time_point> Times() const {
    std::lock_guard lock(mutex_);
    return times_;
  }

 private:
  // Mutable because Serialize() and Count() are const, and locked because the writer thread
  // appends while the test thread polls. The mutex is not recursive: GetValue() goes through
  // Count() and so must not hold it.
  mutable std::mutex mutex_;
  mutable std::vector<std::chrono::steady_clock::time_point> times_;
};

// Stats whose serialized text is known beforehand; the increments do nothing, so the text stays
// the same in each write.
class FixedStats : public Stats {
 public:
  explicit FixedStats(std::string text) : text_(std::move(text)) {}
  Prefix GetPrefix() const override { return Prefix::ToZumi; }
  std::string GetServiceName() const override { return "svc"; }
  std::string GetType() const override { return "http"; }
  void IncrementNok() override {}
  void IncrementOk() override {}
  std::string SerializeStat() const override { return text_; }

 private:
  std::string text_;
};

using dml_testing::Eventually;

TEST(TimestampTest, SerializeColumnsAndWidths) {
  struct Case {
    std::string item, sub;
    int64_t seconds;
    std::string expected;
  };
  // After the fixed text and its spaces (26 characters) the item text is padded to 45 characters,
  // then come a space and the seconds: "Current_DateTime,DateTime" has 25, so 20 spaces fill it
  // up. With an empty sub the comma is left out too.
  const std::vector<Case> cases = {
      {"Current_DateTime", "DateTime", 1700000000,
       "multi,timestamp           Current_DateTime,DateTime" + std::string(20, ' ') +
           " 1700000000"},
      {"Item", "", 0, "multi,timestamp           Item" + std::string(41, ' ') + " 0"},
      // Before 1970: a minus sign; a fractional second rounds towards the earlier second.
      {"Item", "Sub", -1, "multi,timestamp           Item,Sub" + std::string(37, ' ') + " -1"},
      // A longer item text is written whole.
      {std::string(50, 'x'), "y", 5, "multi,timestamp           " + std::string(50, 'x') + ",y 5"},
  };
  for (const Case& c : cases) {
    const Timestamp ts =
        NewTimeStamp(c.item, c.sub, system_clock::time_point(std::chrono::seconds(c.seconds)));
    EXPECT_EQ(ts.Serialize(), c.expected) << c.item;
  }
  // Half a second before the epoch tells the two ways of rounding apart: cutting off the fraction
  // would give 0.
  const Timestamp half = NewTimeStamp("a", "b", system_clock::time_point(-500ms));
  EXPECT_THAT(half.Serialize(), ::testing::EndsWith(" -1"));
  EXPECT_EQ(half.GetName(), "a,b");
}

TEST(ChainMonitoringTest, InitialSettingsAndFilePaths) {
  // This reads the initial values of the process-wide instance, so no other test may change that
  // instance within this process.
  ChainMonitoring& instance = GetInstance();
  EXPECT_EQ(&instance, &GetInstance());
  EXPECT_EQ(instance.SpoolDirectory(), "/var/lib/check_mk_agent/spool");
  EXPECT_EQ(instance.ServiceName(), "default");
  EXPECT_EQ(instance.ApplicationName(), "VRK");
  EXPECT_EQ(instance.GetSpoolFile(), "/var/lib/check_mk_agent/spool/default.txt");
  EXPECT_EQ(instance.GetStatsSpoolFile(), "/var/lib/check_mk_agent/spool/default_stats.txt");

  ChainMonitoring monitoring;
  monitoring.SetServiceName("svc");
  // A trailing slash, and in the next step the "..", the doubled slash and the final dot, must
  // leave no trace in the file paths; both spellings lead to /tmp.
  ASSERT_OK(monitoring.SetSpoolDirectory("/tmp/"));
  EXPECT_EQ(monitoring.GetSpoolFile(), "/tmp/svc.txt");
  ASSERT_OK(monitoring.SetSpoolDirectory("/tmp/../tmp//."));
  EXPECT_EQ(monitoring.GetStatsSpoolFile(), "/tmp/svc_stats.txt");
}

TEST_F(SpoolDirTest, SetSpoolDirectory) {
  const fs::path file = dir_ / "plain";
  std::ofstream(file) << "x";
  struct Case {
    fs::path path;
    bool fails;
  };
  for (const Case& c : std::vector<Case>{{dir_, false},
                                         {file, false},  // exists, although not a directory
                                         {dir_ / "missing", true},
                                         {dir_ / "missing" / "deeper", true}}) {
    // A fresh instance for each row, so a rejected path shows as the initial directory being kept
    // and not the one from the row before.
    ChainMonitoring monitoring;
    const support::Error err = monitoring.SetSpoolDirectory(c.path);
    if (c.fails) {
      EXPECT_EQ(err.message(), "spool directory doesn't exist") << c.path;
      EXPECT_EQ(monitoring.SpoolDirectory(), "/var/lib/check_mk_agent/spool");
    } else {
      EXPECT_OK(err) << c.path;
      EXPECT_EQ(monitoring.SpoolDirectory(), c.path.string());
    }
  }
}

TEST_F(SpoolDirTest, SerializeWritesBothFilesExactly) {
  ASSERT_OK(monitoring_.SetSpoolDirectory(dir_));
  auto extra = std::make_shared<CountingVariable>();
  monitoring_.AddVariable(extra);
  monitoring_.AddStats(std::make_shared<FixedStats>("first"));
  monitoring_.AddStats(std::make_shared<FixedStats>("second"));

  const auto before = system_clock::now();
  ASSERT_OK(monitoring_.serialize());
  const auto after = system_clock::now();

  const std::string metrics = ReadFile(dir_ / "device_monitoring_logic.txt");
  // Fatal on a mismatch, because the fixed offsets below hold only for a text of this shape.
  ASSERT_THAT(metrics, ::testing::MatchesRegex("<<<kq_generic_metrics>>>\n"
                                               "DM {7}multi,timestamp {11}"
                                               "Current_DateTime,DateTime {21}[0-9]{10}\n"
                                               "DM {7}count 1\n"));
  // 25 is the length of the header line with its newline, so this is the first line after it,
  // without its own newline.
  const std::string firstLine = metrics.substr(25, metrics.find('\n', 25) - 25);
  // 9 characters for the application name column, 26 for the fixed text, 45 for the item, a space
  // and 10 digits make 91; the number therefore begins at offset 81.
  EXPECT_EQ(firstLine.size(), 91u);  // the widths of the columns
  const int64_t seconds = std::stoll(firstLine.substr(81));
  // The written time lies between the two clock readings once they are rounded down to whole
  // seconds as well: readings of 10.9 and 11.1 allow 10 or 11.
  EXPECT_GE(seconds, std::chrono::floor<std::chrono::seconds>(before.time_since_epoch()).count());
  EXPECT_LE(seconds, std::chrono::floor<std::chrono::seconds>(after.time_since_epoch()).count());

  EXPECT_THAT(ReadFile(dir_ / "device_monitoring_logic_stats.txt"),
              ::testing::MatchesRegex(
                  "<<<stats>>>\nFORMAT=MLF1\n"
                  "[0-9]{4}-[0-9]{2}-[0-9]{2} T[0-9]{2}:[0-9]{2}:[0-9]{2}(Z|[+-][0-9]{2}:[0-9]{2})"
                  " first\n"
                  "[0-9]{4}-[0-9]{2}-[0-9]{2} T[0-9]{2}:[0-9]{2}:[0-9]{2}(Z|[+-][0-9]{2}:[0-9]{2})"
                  " second\n"));

  // No temporary file is left behind; the metrics file is the owner's only.
  EXPECT_THAT(DirectoryEntries(dir_), ::testing::ElementsAre("device_monitoring_logic.txt",
                                                             "device_monitoring_logic_stats.txt"));
  EXPECT_EQ(Mode(dir_ / "device_monitoring_logic.txt"), 0600u);
  // The mode of the stats file depends on the umask of the test run, so it is computed: a umask of
  // 022 leaves 0755, one of 027 leaves 0750. The metrics file has 0600 under either.
  EXPECT_EQ(Mode(dir_ / "device_monitoring_logic_stats.txt"), 0755u & ~CurrentUmask());
}

TEST_F(SpoolDirTest, SerializeReplacesPreviousContent) {
  ASSERT_OK(monitoring_.SetSpoolDirectory(dir_));
  // The old contents are longer than the new ones, so writing over them without truncating would
  // leave a tail of "a" or "b". The wider mode set below must also be gone afterwards, which shows
  // that the metrics file is replaced and not rewritten in place.
  std::ofstream(dir_ / "device_monitoring_logic.txt") << std::string(500, 'a');
  std::ofstream(dir_ / "device_monitoring_logic_stats.txt") << std::string(500, 'b');
  ::chmod((dir_ / "device_monitoring_logic.txt").c_str(), 0644);

  ASSERT_OK(monitoring_.serialize());
  ASSERT_OK(monitoring_.serialize());
  EXPECT_THAT(ReadFile(dir_ / "device_monitoring_logic.txt"),
              ::testing::MatchesRegex("<<<kq_generic_metrics>>>\nDM +multi,timestamp +"
                                      "Current_DateTime,DateTime +[0-9]+\n"));
  EXPECT_EQ(ReadFile(dir_ / "device_monitoring_logic_stats.txt"), "<<<stats>>>\nFORMAT=MLF1\n");
  EXPECT_EQ(Mode(dir_ / "device_monitoring_logic.txt"), 0600u);
  EXPECT_EQ(DirectoryEntries(dir_).size(), 2u);
}

TEST_F(SpoolDirTest, SerializeFailuresLeaveNoTemporaryFiles) {
  // The spool path is a regular file.
  const fs::path file = dir_ / "not_a_dir";
  std::ofstream(file) << "x";
  // Accepted, since the setter asks only whether the path exists; the failure comes when a file is
  // to be opened below it.
  ASSERT_OK(monitoring_.SetSpoolDirectory(file));
  EXPECT_EQ(monitoring_.serialize().message(), "failed to open spool file");
  EXPECT_EQ(ReadFile(file), "x");

  // The spool directory vanished after it was set.
  const fs::path gone = dir_ / "gone";
  fs::create_directory(gone);
  ASSERT_OK(monitoring_.SetSpoolDirectory(gone));
  fs::remove(gone);
  EXPECT_EQ(monitoring_.serialize().message(), "failed to open spool file");
  EXPECT_THAT(DirectoryEntries(dir_), ::testing::ElementsAre("not_a_dir"));
}

TEST_F(SpoolDirTest, StatsFileThatCannotBeOpenedRemovesTemporaryFile) {
  ASSERT_OK(monitoring_.SetSpoolDirectory(dir_));
  // A directory under the name of the stats file makes opening that file fail. Afterwards there is
  // no metrics file either, so the metrics are put in place only once the stats file could be
  // opened.
  fs::create_directory(dir_ / "device_monitoring_logic_stats.txt");
  EXPECT_EQ(monitoring_.serialize().message(), "failed to open spool file");
  EXPECT_THAT(DirectoryEntries(dir_), ::testing::ElementsAre("device_monitoring_logic_stats.txt"));
}

TEST_F(SpoolDirTest, FailedRenameReportsBothPathsAndKeepsStatsHeader) {
  ASSERT_OK(monitoring_.SetSpoolDirectory(dir_));
  // A non-empty directory in place of the metrics file cannot be replaced.
  fs::create_directories(dir_ / "device_monitoring_logic.txt" / "inner");
  const support::Error err = monitoring_.serialize();
  ASSERT_FALSE(err.ok());
  // The temporary file lies beside its target and is named with a leading dot, the target's name,
  // another dot and six word characters. The text after the last colon is left open.
  EXPECT_THAT(err.message(),
              ::testing::MatchesRegex("rename .*/\\.device_monitoring_logic\\.txt\\.\\w{6} " +
                                      (dir_ / "device_monitoring_logic.txt").string() + ": .+"));
  // The stats file is already written when the rename fails, so after such an error the two files
  // can stem from different writes.
  EXPECT_EQ(ReadFile(dir_ / "device_monitoring_logic_stats.txt"), "<<<stats>>>\nFORMAT=MLF1\n");
  EXPECT_THAT(DirectoryEntries(dir_), ::testing::ElementsAre("device_monitoring_logic.txt",
                                                             "device_monitoring_logic_stats.txt"));
}

// A further spool file (the local checks) is replaced through a hidden temporary file beside
// it, like the metrics file: the agent reads every file of the directory whose name does not
// begin with ".", and must never see one half-written.
TEST_F(SpoolDirTest, SpoolFileIsReplacedThroughAHiddenTemporaryFile) {
  ASSERT_OK(monitoring_.SetSpoolDirectory(dir_));
  // The text comes from a callback and is compared after the write that follows.
  monitoring_.AddSpoolFile("60_local.txt", [] { return std::string("0 \"Check\" - fine\n"); });
  ASSERT_OK(monitoring_.serialize());
  EXPECT_EQ(ReadFile(dir_ / "60_local.txt"), "0 \"Check\" - fine\n");
  EXPECT_EQ(Mode(dir_ / "60_local.txt"), 0600u);

  // A non-empty directory in its place cannot be replaced: the error names the temporary file.
  fs::remove(dir_ / "60_local.txt");
  // The regular file had to be removed first, because a directory cannot be created over it.
  fs::create_directories(dir_ / "60_local.txt" / "inner");
  const support::Error err = monitoring_.serialize();
  EXPECT_THAT(err.message(), ::testing::MatchesRegex("rename .*/\\.60_local\\.txt\\.\\w{6} " +
                                                     (dir_ / "60_local.txt").string() + ": .+"));
  EXPECT_THAT(DirectoryEntries(dir_),
              ::testing::ElementsAre("60_local.txt", "device_monitoring_logic.txt",
                                     "device_monitoring_logic_stats.txt"));
}

TEST(ChainMonitoringTest, LineWritersReportFailedWrites) {
  ChainMonitoring monitoring;
  // This Linux device can be opened for writing, but each write to it fails for lack of space,
  // which reaches the error paths without a full disk.
  const int full = ::open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  const Timestamp ts = NewTimeStamp("a", "b", system_clock::now());
  EXPECT_EQ(monitoring.writeLine(full, ts).message(), "failed to write variable line to spoolfile");
  EXPECT_EQ(ChainMonitoring::writeStatsLine(full, "x").message(),
            "failed to write stats line to spoolfile");
  ::close(full);

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Both lines are far smaller than a pipe's buffer, so they can be written before anything reads
  // them. The default application name "VRK" is padded to 9 characters.
  EXPECT_OK(monitoring.writeLine(fds[1], NewTimeStamp("a", "", system_clock::time_point())));
  EXPECT_OK(ChainMonitoring::writeStatsLine(fds[1], "stat"));
  ::close(fds[1]);
  char buffer[256];
  const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
  ::close(fds[0]);
  EXPECT_EQ(std::string(buffer, n > 0 ? n : 0),
            "VRK      multi,timestamp           a" + std::string(44, ' ') + " 0\nstat\n");
}

TEST(ChainMonitoringTest, GenerateStatsLineUsesLocalTime) {
  const char* saved = std::getenv("TZ");
  // Copied, because changing the environment may invalidate the pointer that getenv returned;
  // later that pointer is only tested for null, to tell an unset variable from an empty one.
  const std::string savedTz = saved ? saved : "";
  const auto t = system_clock::time_point(std::chrono::seconds(1700000000));  // 22:13:20 UTC
  const FixedStats stats("ok=1");
  struct Case {
    const char* tz;
    std::string expected;
  };
  // The sign in a POSIX TZ value is reversed: "-5:30" lies east of UTC, so 22:13:20 becomes
  // 03:43:20 of the next day, and "3" lies west and gives 19:13:20. A zero offset is written as Z.
  for (const Case& c : std::vector<Case>{{"UTC0", "2023-11-14 T22:13:20Z ok=1"},
                                         {"<+0530>-5:30", "2023-11-15 T03:43:20+05:30 ok=1"},
                                         {"<-03>3", "2023-11-14 T19:13:20-03:00 ok=1"}}) {
    ::setenv("TZ", c.tz, 1);
    ::tzset();
    EXPECT_EQ(ChainMonitoring::generateStatsLine(t, stats), c.expected) << c.tz;
  }
  if (saved) {
    ::setenv("TZ", savedTz.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST_F(SpoolDirTest, StartWritesAtOnceAndStopsWhenCancelled) {
  ASSERT_OK(monitoring_.SetSpoolDirectory(dir_));
  logging::Capture capture;
  std::atomic<bool> result{false};
  // With an interval of one hour only an immediate first write can produce the file the test waits
  // for, and only an interrupted wait lets the join return soon.
  std::thread writer([&] { result = monitoring_.Start(1h); });
  EXPECT_TRUE(Eventually([&] { return fs::exists(dir_ / "device_monitoring_logic.txt"); }));
  monitoring_.Stop();
  writer.join();  // returns long before the hour is over
  EXPECT_TRUE(result);
  EXPECT_TRUE(capture.Contains(logging::Level::Debug, "Shutting down chainmonitoring writer"));
  EXPECT_FALSE(capture.Contains(logging::Level::Error, "failed to serialize chainmonitoring data"));
}

TEST_F(SpoolDirTest, StartWritesOncePerInterval) {
  ASSERT_OK(monitoring_.SetSpoolDirectory(dir_));
  auto counter = std::make_shared<CountingVariable>();
  monitoring_.AddVariable(counter);
  std::thread writer([&] { monitoring_.Start(50ms); });
  EXPECT_TRUE(Eventually([&] { return counter->Count() >= 4; }));
  monitoring_.Stop();
  writer.join();

  // Read after the join, so the list can no longer grow.
  const auto times = counter->Times();
  ASSERT_GE(times.size(), 4u);
  for (size_t i = 1; i < times.size(); ++i) {
    EXPECT_GE(times[i] - times[i - 1], 50ms) << "write " << i;  // never early
  }
  // Writes are not bunched up: 4 writes take at least 3 intervals.
  EXPECT_GE(times[3] - times[0], 150ms);
}

TEST_F(SpoolDirTest, StartLogsFailuresAndKeepsTrying) {
  const fs::path file = dir_ / "file";
  std::ofstream(file) << "x";
  ASSERT_OK(monitoring_.SetSpoolDirectory(file));
  logging::Capture capture;
  std::thread writer([&] { monitoring_.Start(20ms); });
  // The second error line is the proof that the loop went on after the first failure.
  EXPECT_TRUE(Eventually([&] {
    return capture.Count(logging::Level::Error, "failed to serialize chainmonitoring data") >= 2;
  }));
  monitoring_.Stop();
  writer.join();
  for (const auto& entry : capture.Find("failed to serialize chainmonitoring data")) {
    EXPECT_EQ(entry.error, "failed to open spool file");
  }
  EXPECT_THAT(DirectoryEntries(dir_), ::testing::ElementsAre("file"));
}

TEST(WriterInterval, NonPositiveMeansDefaultAndLongIsCapped) {
  // Zero and negative intervals would make the writer loop without a pause, so they become the
  // default; a tiny positive one is kept.
  const std::pair<std::chrono::nanoseconds, std::chrono::nanoseconds> cases[] = {
      {-1s, kDefaultInterval},
      {0s, kDefaultInterval},
      {1ns, 1ns},
      {2s, 2s},
      {kMaxInterval, kMaxInterval},
      {std::chrono::nanoseconds::max(), kMaxInterval},
  };
  for (const auto& [given, used] : cases) EXPECT_EQ(WriterInterval(given), used) << given.count();
}

TEST_F(SpoolDirTest, ConfigureAppliesSectionAndInterval) {
  struct Case {
    std::string spool;
    int64_t interval;
    std::string expectedDir;
    std::chrono::nanoseconds expectedInterval;
  };
  const std::string def = "/var/lib/check_mk_agent/spool";
  const std::vector<Case> cases = {
      {"", 0, def, 5s},
      {dir_.string(), 1, dir_.string(), 1s},
      {dir_.string(), 30, dir_.string(), 30s},
      {(dir_ / "missing").string(), 0, def, 5s},  // ignored silently
      {"", -3, def, 5s},
  };
  for (const Case& c : cases) {
    // A capture for each row, so the check for no log lines covers that row alone, including the
    // missing directory.
    logging::Capture capture;
    ChainMonitoring monitoring;
    EXPECT_EQ(configureChainMonitoring(monitoring, {c.spool, c.interval}), c.expectedInterval)
        << c.spool << " " << c.interval;
    EXPECT_EQ(monitoring.SpoolDirectory(), c.expectedDir);
    EXPECT_EQ(monitoring.ServiceName(), "device_monitoring_logic");
    EXPECT_EQ(monitoring.ApplicationName(), "DM");
    EXPECT_TRUE(capture.Entries().empty());
  }
  // Huge values do not overflow into a negative (spinning) wait.
  ChainMonitoring monitoring;
  // INT64_MAX seconds do not fit into 64-bit nanoseconds, so the value has to be limited before it
  // is converted.
  EXPECT_EQ(configureChainMonitoring(monitoring, {"", INT64_MAX}), kMaxInterval);
}

// The process's writer runs until its process ends, so it is set up in a child process of its
// own, which has ended before the spool directory is removed.
TEST_F(SpoolDirTest, SetupStartsTheProcessWriter) {
  const fs::path metrics = dir_ / "device_monitoring_logic.txt";
  const fs::path stats = dir_ / "device_monitoring_logic_stats.txt";
  // The child collects its problems and prints them to stderr, which must stay empty; the parent's
  // failure message then shows them. It leaves through _Exit, which runs no static destructors
  // while the writer thread is still active.
  EXPECT_EXIT(
      {
        std::string problems;
        if (const support::Error err = setupChainMonitoring({dir_.string(), 1}); !err.ok()) {
          problems += "setup: " + err.message() + "\n";
        }
        if (GetInstance().SpoolDirectory() != dir_.string()) {
          problems += "spool directory: " + GetInstance().SpoolDirectory() + "\n";
        }
        if (!Eventually([&] { return fs::exists(metrics); })) {
          problems += "no metrics file\n";
        } else {
          const std::string text = ReadFile(metrics);
          // Searching backwards from position 0 can match only at the start, so this tests for a
          // prefix.
          if (text.rfind("<<<kq_generic_metrics>>>\nDM       multi,timestamp", 0) != 0) {
            problems += "metrics: " + text;
          }
          // Can be read without another wait, because the stats file is written before the metrics
          // file appears under its name.
          if (ReadFile(stats) != "<<<stats>>>\nFORMAT=MLF1\n") problems += "stats file\n";
        }
        std::fputs(problems.c_str(), stderr);
        std::_Exit(problems.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "^$");
}

}  // namespace
}  // namespace chainmonitoring
