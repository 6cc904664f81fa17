/*
 * Checks a log file writer that moves a full file aside under a name with a timestamp and prunes
 * old backups. The tests write short entries into a temporary directory of their own and then
 * compare the file names and contents found there. Limits of a few bytes, given as ByteLimit, let
 * a single entry cause a rotation. Pruning runs apart from Write, so a test whose result depends
 * on it calls WaitForPruning first. Names are built and checked here without the writer's help,
 * and a simulated disk can replace its write and truncate calls to stage a full disk.
 */
#include "logging/rotating_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace logging {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::system_clock;

// A backup name for a time, in the writer's own format.
std::string BackupName(const std::string& stem, system_clock::time_point t,
                       const std::string& ext) {
  // Whole milliseconds since the epoch, split below into seconds and a rest: 1500 gives second 1
  // and rest 500, so "app" with ".log" becomes app-1970-01-01T00-00-01.500.log. The zero-padded,
  // fixed-width fields make names with the same stem sort by time, which the tests rely on.
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm utc{};
  gmtime_r(&secs, &utc);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d-%02d-%02d.%03d", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(ms % 1000));
  return stem + "-" + buf + ext;
}

// Whether name is stem, "-", a time written YYYY-MM-DDTHH-MM-SS.mmm, then ext.
bool IsBackupName(const std::string& name, const std::string& stem, const std::string& ext) {
  // In the time part a d stands for one digit. Only the form is checked, not the range, so month
  // 99 would pass.
  const std::string pattern = stem + "-dddd-dd-ddTdd-dd-dd.ddd" + ext;
  // Equal lengths are also what makes indexing pattern with a position in name valid below.
  if (name.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    // The 23 characters of the time start right after the dash. For "app" the dash is at index 3
    // and the time at 4 to 26. Outside that range a d, as in the stem "daemon", has to match
    // literally.
    if (i > stem.size() && i <= stem.size() + 23 && pattern[i] == 'd') {
      if (name[i] < '0' || name[i] > '9') return false;
    } else if (name[i] != pattern[i]) {
      return false;
    }
  }
  return true;
}

mode_t CurrentUmask() {
  // The mask can only be read by setting it, so it is 0 for a moment and then put back. It belongs
  // to the whole process: a file created by another thread in between would get wider permissions.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

class RotatingWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "rotating_writer_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  // Includes directories as well as files, in sorted order.
  std::set<std::string> Names() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename().string());
    return names;
  }

  // Takes everything but app.log for a backup, so it suits only tests that put nothing else into
  // the directory.
  std::vector<std::string> Backups() const {
    std::vector<std::string> backups;
    for (const auto& name : Names()) {
      if (name != "app.log") backups.push_back(name);
    }
    return backups;  // oldest first: the names sort by their time
  }

  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  static void Create(const std::string& path, const std::string& content) {
    // The temporary stream closes at the end of the statement, so the content is on disk before a
    // writer opens the file.
    std::ofstream(path, std::ios::binary) << content;
  }

  fs::path dir_;
};

TEST_F(RotatingWriterTest, OpensAtFirstWriteCreatingMissingDirectories) {
  const std::string path = Path("a/b/app.log");
  RotatingWriter writer(path, 1);
  // Constructing the writer touches nothing on disk.
  EXPECT_FALSE(fs::exists(dir_ / "a"));

  writer.Write("one\n");
  writer.Write("two\n");
  EXPECT_EQ(Read(path), "one\ntwo\n");

  // The expected modes are 0744 for directories and 0644 for the file, both reduced by the umask.
  // With a mask of 077 that would be 0700 and 0600.
  const mode_t mask = CurrentUmask();
  struct stat st {};
  ASSERT_EQ(::stat(Path("a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0744 & ~mask);
  ASSERT_EQ(::stat(Path("a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0744 & ~mask);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask);
}

TEST_F(RotatingWriterTest, SizeLimitInMegabytes) {
  EXPECT_EQ(RotatingWriter(Path("app.log"), 5).size_limit(), 5 * 1048576);
  EXPECT_EQ(RotatingWriter(Path("app.log"), 100).size_limit(), 100 * 1048576);
  // This many megabytes do not fit into 64 bits as bytes, so the limit is capped instead of
  // overflowing.
  EXPECT_EQ(RotatingWriter(Path("app.log"), INT64_MAX).size_limit(), INT64_MAX);
  // A negative limit stays negative, and with it no entry is ever short enough to be written.
  EXPECT_LT(RotatingWriter(Path("app.log"), -1).size_limit(), 0);
}

TEST_F(RotatingWriterTest, AppendsToAnExistingFileWithRoom) {
  Create(Path("app.log"), "old\n");
  RotatingWriter writer(Path("app.log"), RotatingWriter::ByteLimit{9});
  writer.Write("new\n");  // 4 + 4 < 9
  EXPECT_EQ(Read(Path("app.log")), "old\nnew\n");
  EXPECT_TRUE(Backups().empty());
}

// The boundary differs from that of a file already being written: at open, 4 + 4 bytes against a
// limit of 8 rotate, whereas a running writer may fill its file to exactly the limit.
TEST_F(RotatingWriterTest, RotatesAFullExistingFileAtOpenKeepingItsPermissions) {
  Create(Path("app.log"), "old\n");
  // 0600 is not what a new file gets under a usual umask, so finding it at the end shows that the
  // mode was carried over from the old file.
  ASSERT_EQ(::chmod(Path("app.log").c_str(), 0600), 0);
  RotatingWriter writer(Path("app.log"), RotatingWriter::ByteLimit{8});
  // The two times bracket the rotation. BackupName cuts them to milliseconds as the name does, so
  // the bounds are inclusive and can be compared as strings.
  const auto before = system_clock::now();
  writer.Write("new\n");  // 4 + 4 reaches the limit: rotate first
  const auto after = system_clock::now();

  EXPECT_EQ(Read(Path("app.log")), "new\n");
  const auto backups = Backups();
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(Read(Path(backups[0])), "old\n");
  // Makes sure the helper itself refuses a name with a letter in place of a digit.
  EXPECT_FALSE(IsBackupName("app-2022-09-20T09-44-26.12x.log", "app", ".log"));
  EXPECT_TRUE(IsBackupName(backups[0], "app", ".log")) << backups[0];
  // The time in the name is the rotation time in UTC.
  EXPECT_GE(backups[0], BackupName("app", before, ".log"));
  EXPECT_LE(backups[0], BackupName("app", after, ".log"));

  struct stat st {};
  ASSERT_EQ(::stat(Path("app.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(RotatingWriterTest, RotatesWhenTheNextEntryWouldExceedTheLimit) {
  RotatingWriter writer(Path("app.log"), RotatingWriter::ByteLimit{10});
  writer.Write("aaaa\n");
  writer.Write("bbbb\n");  // exactly at the limit: still in this file
  EXPECT_TRUE(Backups().empty());
  // 10 + 5 bytes would exceed the limit of 10, so the first two entries move to the backup
  // together.
  writer.Write("cccc\n");
  EXPECT_EQ(Read(Path("app.log")), "cccc\n");
  ASSERT_EQ(Backups().size(), 1u);
  EXPECT_EQ(Read(Path(Backups()[0])), "aaaa\nbbbb\n");
}

TEST_F(RotatingWriterTest, NameWithoutExtension) {
  RotatingWriter writer(Path("service"), RotatingWriter::ByteLimit{5});
  writer.Write("aaaa\n");
  writer.Write("bbbb\n");
  const auto names = Names();
  ASSERT_EQ(names.size(), 2u);
  // "service" is a prefix of its backup's name and therefore sorts first.
  EXPECT_EQ(*names.begin(), "service");
  EXPECT_TRUE(IsBackupName(*names.rbegin(), "service", "")) << *names.rbegin();
}

TEST_F(RotatingWriterTest, FourthRotationLeavesCurrentFileAndThreeNewestBackups) {
  RotatingWriter writer(Path("app.log"), RotatingWriter::ByteLimit{5});
  // Every entry fills the file, so each one after the first rotates; rotations within one
  // millisecond still get distinct backups.
  for (const char* entry : {"1111\n", "2222\n", "3333\n", "4444\n", "5555\n"}) writer.Write(entry);
  // Four rotations have made backups of 1111, 2222, 3333 and 4444. Removing 1111 is left to
  // pruning, so the count is settled only after this wait.
  writer.WaitForPruning();

  EXPECT_EQ(Read(Path("app.log")), "5555\n");
  const auto backups = Backups();
  ASSERT_EQ(backups.size(), 3u);
  EXPECT_EQ(Read(Path(backups[0])), "2222\n");
  EXPECT_EQ(Read(Path(backups[1])), "3333\n");
  EXPECT_EQ(Read(Path(backups[2])), "4444\n");
}

TEST_F(RotatingWriterTest, PruningAtFirstOpenKeepsThreeNewestCountingGzTwinsAsOne) {
  // One base time for all names keeps their ages and order fixed however long the setup takes.
  const auto now = system_clock::now();
  const std::string newest = BackupName("app", now - hours(1), ".log");
  const std::string second = BackupName("app", now - hours(2), ".log");
  const std::string third = BackupName("app", now - hours(3), ".log");
  const std::string fourth = BackupName("app", now - hours(4), ".log");
  const std::string expired = BackupName("app", now - hours(25), ".log");
  // These six files stand for four backup times. The fourth time is one too many, so both of its
  // files go although they are only four hours old.
  for (const auto& name : {newest, newest + ".gz", second + ".gz", third, fourth, fourth + ".gz"}) {
    Create(Path(name), "x\n");
  }
  // Not backups of this file, or not files: left alone.
  const std::string ignored[] = {"app-yesterday.log", BackupName("other", now - hours(30), ".log"),
                                 BackupName("app", now - hours(30), ".txt"), "app.log.1"};
  for (const auto& name : ignored) Create(Path(name), "x\n");
  // The name matches and is past the age limit, but it is a directory and must stay.
  fs::create_directory(Path(expired));

  // One megabyte is far from reached, so no rotation happens and the pruning seen here comes from
  // opening the file.
  RotatingWriter writer(Path("app.log"), 1);
  writer.Write("entry\n");
  writer.WaitForPruning();

  std::set<std::string> expected = {"app.log",      newest, newest + ".gz",
                                    second + ".gz", third,  expired};
  expected.insert(std::begin(ignored), std::end(ignored));
  EXPECT_EQ(Names(), expected);
}

TEST_F(RotatingWriterTest, BackupOlderThanADayRemovedAtFirstWriteAfterRestart) {
  const std::string old_backup = BackupName("app", system_clock::now() - hours(25), ".log");
  const std::string recent_backup = BackupName("app", system_clock::now() - hours(23), ".log");
  // The file was created just now, so its age of 25 hours can only be read from its name. With
  // just two backup times, the limit of three plays no part either.
  Create(Path(old_backup), "old\n");
  Create(Path(old_backup + ".gz"), "old\n");
  Create(Path(recent_backup), "recent\n");
  Create(Path("app.log"), "before restart\n");

  RotatingWriter writer(Path("app.log"), 1);
  EXPECT_TRUE(fs::exists(Path(old_backup)));  // nothing happens before the first write
  writer.Write("after restart\n");
  writer.WaitForPruning();

  EXPECT_EQ(Names(), (std::set<std::string>{"app.log", recent_backup}));
  EXPECT_EQ(Read(Path("app.log")), "before restart\nafter restart\n");
}

TEST_F(RotatingWriterTest, BackupOlderThanADayRemovedAtNextRotation) {
  RotatingWriter writer(Path("app.log"), RotatingWriter::ByteLimit{10});
  writer.Write("aaaa\n");
  // Opening the file has started a pruning run. It must be over before the old backup appears, or
  // it might remove that backup and spoil the check below.
  writer.WaitForPruning();
  // Appears while the writer runs, e.g. restored by an operator.
  const std::string old_backup = BackupName("app", system_clock::now() - hours(48), ".log");
  Create(Path(old_backup), "old\n");
  // 5 + 5 bytes just reach the limit, so the file is not rotated.
  writer.Write("bbbb\n");
  writer.WaitForPruning();
  EXPECT_TRUE(fs::exists(Path(old_backup)));  // no rotation yet

  // This entry rotates the file, and the pruning that follows removes the old backup, leaving the
  // one just made.
  writer.Write("cccc\n");
  writer.WaitForPruning();
  EXPECT_FALSE(fs::exists(Path(old_backup)));
  EXPECT_EQ(Backups().size(), 1u);
}

TEST_F(RotatingWriterTest, EntriesLongerThanTheLimitAreNotWritten) {
  RotatingWriter negative(Path("negative.log"), -1);
  negative.Write("x");
  // Even an empty entry is longer than -1.
  negative.Write("");
  EXPECT_FALSE(fs::exists(Path("negative.log")));

  RotatingWriter writer(Path("app.log"), RotatingWriter::ByteLimit{10});
  // 11 bytes against a limit of 10: the entry is dropped before the file is opened, so none is
  // created.
  writer.Write("0123456789A");
  EXPECT_FALSE(fs::exists(Path("app.log")));
  writer.Write("0123456789");
  writer.Write("0123456789A");  // lost, and no rotation for it
  EXPECT_EQ(Read(Path("app.log")), "0123456789");
  EXPECT_TRUE(Backups().empty());
}

TEST_F(RotatingWriterTest, EmptyFileNameWritesNothing) {
  RotatingWriter writer("", 1);
  writer.Write("entry\n");
  EXPECT_TRUE(Names().empty());
}

TEST_F(RotatingWriterTest, FailureLosesTheEntryAndTheNextOneRetries) {
  // The directory cannot be created while a plain file stands in its place.
  Create(Path("logs"), "not a directory");
  RotatingWriter writer(Path("logs/app.log"), 1);
  writer.Write("lost\n");
  // With the obstacle gone, the next Write has to create the directory and open the file afresh;
  // the earlier failure must not stick.
  fs::remove(Path("logs"));
  writer.Write("kept\n");
  EXPECT_EQ(Read(Path("logs/app.log")), "kept\n");
}

TEST_F(RotatingWriterTest, ConcurrentWritersKeepEveryEntryWhole) {
  constexpr int kThreads = 4;
  constexpr int kEntries = 200;
  constexpr int kEntrySize = 16;
  {
    // A file holds ten entries of 16 bytes. The 800 entries fill 80 files, so rotation and pruning
    // go on while the threads write; at most the current file and three backups remain.
    RotatingWriter writer(Path("app.log"), RotatingWriter::ByteLimit{kEntrySize * 10});
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&writer, t] {
        // One letter per thread, repeated 15 times, so bytes from two threads in one entry would
        // show as mixed letters.
        const std::string entry = std::string(kEntrySize - 1, static_cast<char>('a' + t)) + "\n";
        for (int i = 0; i < kEntries; ++i) writer.Write(entry);
      });
    }
    for (auto& thread : threads) thread.join();
    writer.WaitForPruning();
  }  // the destructor stops the pruning task
  const auto names = Names();
  EXPECT_LE(names.size(), 4u);
  for (const auto& name : names) {
    const std::string content = Read(Path(name));
    EXPECT_LE(content.size(), static_cast<std::size_t>(kEntrySize * 10)) << name;
    // The loop below cuts the content into steps of 16 bytes, which is meaningful only if the size
    // is a multiple of that.
    ASSERT_EQ(content.size() % kEntrySize, 0u) << name;
    for (std::size_t i = 0; i < content.size(); i += kEntrySize) {
      const std::string entry = content.substr(i, kEntrySize);
      EXPECT_EQ(entry, std::string(kEntrySize - 1, entry[0]) + "\n") << name;
    }
  }
}

// The stderr line expected once for a whole run of failed writes, whatever their number. It ends
// in a newline so that the recovery line can be appended.
std::string FailureReport(const std::string& path, const std::string& error) {
  return "log file " + path + ": cannot write (" + error +
         "); entries are dropped until it can be written again\n";
}

std::string RecoveryReport(const std::string& path) {
  return "log file " + path + ": writing again\n";
}

TEST_F(RotatingWriterTest, FailureToOpenReportedOnceAndRecoveryOnce) {
  Create(Path("logs"), "not a directory");
  RotatingWriter writer(Path("logs/app.log"), 1);
  testing::internal::CaptureStderr();
  writer.Write("lost\n");
  writer.Write("lost too\n");
  fs::remove(Path("logs"));
  writer.Write("kept\n");
  writer.Write("kept too\n");
  // Four writes, two failing and two succeeding, give just two lines: one at the first failure and
  // one at the first success after it.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            FailureReport(Path("logs/app.log"), "Not a directory") +
                RecoveryReport(Path("logs/app.log")));
  EXPECT_EQ(Read(Path("logs/app.log")), "kept\nkept too\n");
}

// A disk that takes a number of bytes more and then fails writes with ENOSPC, as a filling disk
// does: a write may take part of what it is given. Truncation works, or fails with EIO.
struct FillingDisk {
  static constexpr int64_t kUnlimited = INT64_MAX;
  // Bytes the disk still accepts; each successful write lowers it.
  int64_t room = kUnlimited;
  bool truncateWorks = true;

  // Both functions hold a pointer to this object, so the disk must outlive the writer that uses
  // them.
  RotatingWriter::FileCalls Calls() {
    return {[this](int fd, const void* data, std::size_t size) -> ssize_t {
              if (room == 0) {
                errno = ENOSPC;
                return -1;
              }
              // With 4 bytes of room, an 8-byte entry is written halfway and 4 is returned, as a
              // real short write would do. Room is then 0, and the next call fails with ENOSPC.
              const auto n = ::write(
                  fd, data, static_cast<std::size_t>(std::min(static_cast<int64_t>(size), room)));
              // A failed write returns -1, which must not add to the room.
              if (n > 0) room -= n;
              return n;
            },
            [this](int fd, off_t length) {
              if (truncateWorks) return ::ftruncate(fd, length);
              errno = EIO;
              return -1;
            }};
  }
};

struct PartWrittenCase {
  const char* name;
  bool truncateWorks;
  // In bytes; the entries of this test are 8 bytes long, newline included.
  int64_t limit;
  std::string current;               // the log file at the end
  std::vector<std::string> backups;  // oldest first
};

class PartWrittenEntryTest : public RotatingWriterTest,
                             public ::testing::WithParamInterface<PartWrittenCase> {};

// Entry 2 is cut off after 4 bytes by the full disk, entry 3 finds no room at all, then the
// disk has room again for entries 4 and 5.
TEST_P(PartWrittenEntryTest, LeavesOnlyWholeLinesAndReportsFailureAndRecoveryOnce) {
  const PartWrittenCase& c = GetParam();
  FillingDisk disk;
  disk.truncateWorks = c.truncateWorks;
  RotatingWriter writer(Path("app.log"), RotatingWriter::ByteLimit{c.limit}, disk.Calls());

  writer.Write("{\"n\":1}\n");
  // Set only now, so that entry 1 is written whole.
  disk.room = 4;
  testing::internal::CaptureStderr();
  writer.Write("{\"n\":2}\n");
  writer.Write("{\"n\":3}\n");
  disk.room = FillingDisk::kUnlimited;
  writer.Write("{\"n\":4}\n");
  writer.Write("{\"n\":5}\n");
  const std::string reports = testing::internal::GetCapturedStderr();
  writer.WaitForPruning();

  EXPECT_EQ(reports, FailureReport(Path("app.log"), "No space left on device") +
                         RecoveryReport(Path("app.log")));
  EXPECT_EQ(Read(Path("app.log")), c.current);
  std::vector<std::string> backups;
  for (const auto& name : Backups()) backups.push_back(Read(Path(name)));
  EXPECT_EQ(backups, c.backups);
}

// Entry 1 and the torn part of entry 2 take 12 bytes. With a limit of 20, a newline and entry 4
// would bring the file to 21, so the last case rotates; 1 << 20 keeps the other two in one file.
// The function at the end names the cases after their name field.
INSTANTIATE_TEST_SUITE_P(
    FullDisk, PartWrittenEntryTest,
    ::testing::Values(
        // The part written is taken back.
        PartWrittenCase{"TruncatedBack", true, 1 << 20, "{\"n\":1}\n{\"n\":4}\n{\"n\":5}\n", {}},
        // The torn part stays, but on a line of its own.
        PartWrittenCase{"TornPartOnItsOwnLine",
                        false,
                        1 << 20,
                        "{\"n\":1}\n{\"n\"\n{\"n\":4}\n{\"n\":5}\n",
                        {}},
        // The torn part ends up in the backup; the new file starts with no newline of its own.
        PartWrittenCase{
            "TornPartRotatedAway", false, 20, "{\"n\":4}\n{\"n\":5}\n", {"{\"n\":1}\n{\"n\""}}),
    [](const testing::TestParamInfo<PartWrittenCase>& info) { return info.param.name; });

}  // namespace
}  // namespace logging
