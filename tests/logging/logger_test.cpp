/*
 * Drives the process-wide logger through its public functions and then reads back what reached
 * stdout, stderr and the log files. Since that logger is shared state, the fixture resets it
 * around the tests and gives each one a directory of its own. Console output is caught at the
 * descriptor, so a capture has to start before InitLogger or the first entry, and taking its text
 * also puts the stream back. LevelsSeen shrinks the captured text to a short list of levels, which
 * lets a table of configurations be compared with plain strings. The death tests run in child
 * processes, because there the logger ends the process or loses its stdout.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "logging/capture.h"
#include "logging/logging.h"
#include "support/rfc3339.h"

namespace logging {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Sends what is written to one file descriptor (stdout or stderr) into a temporary file.
class FdCapture {
 public:
  explicit FdCapture(int fd) : fd_(fd) {
    char path[] = "/tmp/logger_test_fd_XXXXXX";
    // mkstemp fills in the X's in place, so path has to be a writable array. The name is unlinked
    // right after: the open descriptor keeps the data reachable, and no file stays in /tmp if a
    // test aborts.
    file_ = ::mkstemp(path);
    ::unlink(path);
    // dup2 below closes what fd_ referred to, so a second descriptor for the original target is
    // needed to undo the redirection later.
    saved_ = ::dup(fd_);
    ::dup2(file_, fd_);
  }
  ~FdCapture() { Restore(); }

  // Stops capturing and returns everything written so far.
  std::string Take() {
    // Restoring first sends later output, such as a failed expectation's message, to the real
    // stream instead of the temporary file.
    Restore();
    std::string out;
    // While capturing, fd_ and file_ shared one file offset, which now stands behind the last byte
    // written. Without the seek back to 0 the first read would find the end of the file and return
    // nothing.
    char buf[4096];
    ::lseek(file_, 0, SEEK_SET);
    // read gives 0 at the end and -1 on an error, and both end the loop.
    for (ssize_t n; (n = ::read(file_, buf, sizeof buf)) > 0;) out.append(buf, n);
    return out;
  }

 private:
  // May run twice, from Take and again from the destructor: the first run sets saved_ to -1, which
  // turns the second into a no-op.
  void Restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
  }
  int fd_;
  int file_;
  // The original target of fd_, or -1 once it has been put back.
  int saved_;
};

// A file that is missing gives an empty string, not a failure. A check that some text is absent
// therefore passes for a missing file too, and needs a positive check beside it.
std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One entry at each level from error to trace, with the level in the message.
void LogEachLevel() {
  Error("at error");
  Warn("at warning");
  Info("at info");
  Debug("at debug");
  Trace("at trace");
}

// Names the levels whose LogEachLevel entry occurs in output, joined by commas from most to least
// severe. Output holding the error and info lines gives "error,info"; output with none of them
// gives "". Order and repeats in the output are not noticed.
std::string LevelsSeen(const std::string& output) {
  std::string seen;
  for (const char* level : {"error", "warning", "info", "debug", "trace"}) {
    if (output.find(std::string("level=") + level + " msg=\"at " + level + "\"") !=
        std::string::npos) {
      seen += std::string(seen.empty() ? "" : ",") + level;
    }
  }
  return seen;
}

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetLogger();
    // mkdtemp writes the final name into the string's own buffer, so dir_ can only be set from it
    // after the call.
    std::string pattern = (fs::temp_directory_path() / "logger_test_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    ResetLogger();  // also releases the log files' writers
    fs::remove_all(dir_);
  }

  fs::path dir_;
};

TEST_F(LoggerTest, InitialStateWritesInfoAndAboveToStderr) {
  FdCapture out(STDOUT_FILENO);
  FdCapture err(STDERR_FILENO);
  EXPECT_TRUE(Enabled(Level::Info));
  EXPECT_FALSE(Enabled(Level::Debug));
  LogEachLevel();
  WithError(support::Error("no such file")).Error("unable to read");
  const std::string stderr_text = err.Take();
  EXPECT_THAT(out.Take(), IsEmpty());
  EXPECT_EQ(LevelsSeen(stderr_text), "error,warning,info");
  // The zone part accepts Z as well as an offset such as +02:00, since the time is local and the
  // test does not set a zone.
  EXPECT_THAT(stderr_text,
              ContainsRegex("^time=\"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]"
                            "{2}(Z|[+-][0-9]{2}:[0-9]{2})\" level=error msg=\"at error\"\n"));
  EXPECT_THAT(stderr_text,
              HasSubstr(" level=error msg=\"unable to read\" error=\"no such file\"\n"));
}

// An entry reaches stdout only if both levels admit it: info with debug stops at info because of
// the default level, and trace with Warning stops at warning because of the stdout level. A stdout
// level that cannot be parsed, "bogus" or empty, leaves errors only.
TEST_F(LoggerTest, ConsoleLevelsFollowDefaultAndStdoutLevel) {
  struct Case {
    const char* default_level;
    const char* stdout_level;
    const char* console;
  } cases[] = {
      {"", "", "error"},  // no "logging" section at all
      {"info", "debug", "error,warning,info"},
      {"DEBUG", "trace", "error,warning,info,debug"},
      {"warn", "info", "error,warning"},
      {"info", "bogus", "error"},
      {"trace", "Warning", "error,warning"},
      {"panic", "trace", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.default_level) + "/" + c.stdout_level);
    // SetUp runs once for the whole table, so each row has to return to the initial state itself.
    ResetLogger();
    // The captures come before InitLogger because it may log a warning of its own about the
    // default level.
    FdCapture out(STDOUT_FILENO);
    FdCapture err(STDERR_FILENO);
    InitLogger(Config{c.default_level, c.stdout_level, {}});
    LogEachLevel();
    const std::string stdout_text = out.Take();
    const std::string stderr_text = err.Take();
    EXPECT_EQ(LevelsSeen(stdout_text), c.console);
    // The warning about the stdout level is written nowhere.
    EXPECT_THAT(stdout_text + stderr_text, Not(HasSubstr("stdout loglevel")));
    // Only the row with the empty default level takes the else branch; its empty text is what
    // stands between "loglevel" and the comma in the warning.
    if (ParseLevel(c.default_level)) {
      EXPECT_THAT(stderr_text, IsEmpty());
    } else {
      // The only line on stderr: the warning, through the initial state.
      EXPECT_THAT(stderr_text,
                  ContainsRegex("^time=\"[^\"]+\" level=warning msg=\"failed to parse default "
                                "loglevel , using info level\"\n$"));
      EXPECT_TRUE(Enabled(Level::Info));
      EXPECT_FALSE(Enabled(Level::Debug));
    }
  }
}

TEST_F(LoggerTest, LogFilesTakeTheirFilterOrTheDefaultLevel) {
  const fs::path plain = dir_ / "plain.log";
  const fs::path bad_filter = dir_ / "bad.log";
  const fs::path errors = dir_ / "logs" / "errors.log";
  Config config{"debug", "warning", {}};
  // No filter of its own, so it takes the default level, debug here.
  config.LogFiles.push_back(LogFile{plain.string(), std::nullopt, std::nullopt});
  // "loud" is no level: InitLogger warns about it and the file falls back to the default level,
  // which is why "at debug" is expected in it and "at trace" is not.
  config.LogFiles.push_back(LogFile{bad_filter.string(), "loud", std::nullopt});
  // Upper case is accepted, and the directory "logs" does not exist yet, so writing has to create
  // it.
  config.LogFiles.push_back(LogFile{errors.string(), "ERROR", 1});
  config.LogFiles.push_back(LogFile{"", "info", std::nullopt});  // nowhere to write: dropped

  FdCapture out(STDOUT_FILENO);
  InitLogger(config);
  LogEachLevel();
  WithError(support::Error("device <x> not present")).Error("failed to set property \"a\"");
  const std::string stdout_text = out.Take();

  // The warning about the bad filter reaches the console and the file attached before it.
  const std::string warning = "failed to parse loglevel loud for " + bad_filter.string();
  EXPECT_THAT(stdout_text, HasSubstr(" level=warning msg=\"" + warning + "\"\n"));
  EXPECT_THAT(stdout_text, HasSubstr(" level=error msg=\"failed to set property \\\"a\\\"\" "
                                     "error=\"device <x> not present\"\n"));

  // The logger is still running here, so entries must be in the file by the time the logging call
  // returns.
  const std::string plain_text = Read(plain);
  EXPECT_THAT(plain_text, HasSubstr("\"level\":\"warning\",\"message\":\"" + warning + "\"}\n"));
  EXPECT_THAT(plain_text, HasSubstr("\"level\":\"debug\",\"message\":\"at debug\"}\n"));
  EXPECT_THAT(plain_text, Not(HasSubstr("at trace")));
  // Four backslashes in the source make two in the pattern, which match the single one in the
  // file.
  EXPECT_THAT(
      plain_text,
      ContainsRegex("\\{\"@timestamp\":\"[^\"]+\",\"error\":\"device \\\\u003cx\\\\u003e not "
                    "present\",\"level\":\"error\",\"message\":\"failed to set property "
                    "\\\\\"a\\\\\"\"\\}\n"));

  const std::string bad_text = Read(bad_filter);
  EXPECT_THAT(bad_text, Not(HasSubstr(warning)));  // logged before this file was attached
  EXPECT_THAT(bad_text, HasSubstr("\"message\":\"at debug\""));
  EXPECT_THAT(bad_text, Not(HasSubstr("at trace")));

  const std::string errors_text = Read(errors);
  EXPECT_THAT(errors_text, AllOf(HasSubstr("\"message\":\"at error\""),
                                 Not(HasSubstr("at warning")), Not(HasSubstr("at info"))));
}

TEST_F(LoggerTest, OutputsNeverGetEntriesBeyondTheDefaultLevel) {
  const fs::path file = dir_ / "app.log";
  FdCapture out(STDOUT_FILENO);
  // Both outputs ask for trace, yet the default level of warning caps them: a filter can narrow
  // what an output gets, not widen it.
  InitLogger(Config{"warning", "trace", {LogFile{file.string(), "trace", std::nullopt}}});
  LogEachLevel();
  EXPECT_EQ(LevelsSeen(out.Take()), "error,warning");
  const std::string text = Read(file);
  EXPECT_THAT(text, HasSubstr("at warning"));
  EXPECT_THAT(text, Not(HasSubstr("at info")));
}

// Entries of one second share their time text; the first entry of the next second carries that
// second. Each part starts just after the clock's second has turned, so that it has the whole
// second to log in.
TEST_F(LoggerTest, EachEntryCarriesTheSecondItWasWrittenIn) {
  const fs::path file = dir_ / "app.log";
  InitLogger(Config{"info", "panic", {LogFile{file.string(), std::nullopt, std::nullopt}}});
  const auto nextSecond = [] {
    using std::chrono::floor, std::chrono::seconds, std::chrono::system_clock;
    const auto now = floor<seconds>(system_clock::now());
    while (floor<seconds>(system_clock::now()) == now) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // The clock is read again instead of adding one to now, since a long sleep may have skipped a
    // whole second.
    return floor<seconds>(system_clock::now());
  };
  const auto first = nextSecond();
  Info("first");
  Info("same second");
  const auto second = nextSecond();
  Info("next second");
  const std::string text = Read(file);
  // Finds the message, then searches backwards for the nearest opening of a JSON line, which
  // belongs to the same entry.
  const auto timeOf = [&](std::string_view message) {
    const std::size_t end = text.find(std::string("\"message\":\"") + std::string(message));
    const std::size_t start = text.rfind("{\"@timestamp\":\"", end);
    // If the message is missing, end is npos and rfind searches from the end of the text, so it
    // could return another entry's time. Hence both positions are checked.
    if (end == std::string::npos || start == std::string::npos) return std::string();
    // 15 is the length of {"@timestamp":" including its quotes.
    const std::size_t from = start + 15;
    return text.substr(from, text.find('"', from) - from);
  };
  EXPECT_EQ(timeOf("first"), support::FormatRfc3339Local(first)) << text;
  EXPECT_EQ(timeOf("same second"), support::FormatRfc3339Local(first)) << text;
  EXPECT_EQ(timeOf("next second"), support::FormatRfc3339Local(second)) << text;
}

TEST_F(LoggerTest, NegativeSizeLimitWritesNothing) {
  const fs::path file = dir_ / "app.log";
  FdCapture out(STDOUT_FILENO);
  // No entry is short enough for a limit of -1, so the file is not even created.
  InitLogger(Config{"info", "panic", {LogFile{file.string(), std::nullopt, -1}}});
  Error("entry");
  out.Take();
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(LoggerTest, CaptureRecordsEverythingButOutputsKeepTheirLevels) {
  FdCapture err(STDERR_FILENO);
  {
    Capture capture;
    Debug("hidden {}", 1);
    WithError(support::Error("boom")).Warn("shown");
    ASSERT_EQ(capture.Entries().size(), 2u);
    EXPECT_TRUE(capture.Contains(Level::Debug, "hidden 1"));
    EXPECT_EQ(capture.Find("shown").at(0).error, "boom");
  }
  // The recording of debug entries ended with the Capture's block, and debug is off again as in
  // the initial state.
  EXPECT_FALSE(Enabled(Level::Debug));
  const std::string stderr_text = err.Take();
  EXPECT_THAT(stderr_text, HasSubstr("msg=shown error=boom"));
  EXPECT_THAT(stderr_text, Not(HasSubstr("hidden")));
}

TEST_F(LoggerTest, ConcurrentEntriesReachEachOutputWhole) {
  constexpr int kThreads = 4;
  constexpr int kEntries = 200;
  const fs::path file = dir_ / "app.log";
  FdCapture out(STDOUT_FILENO);
  InitLogger(Config{"info", "info", {LogFile{file.string(), std::nullopt, std::nullopt}}});
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied, since the loop goes on changing it while the threads run.
    threads.emplace_back([t] {
      for (int i = 0; i < kEntries; ++i) Info("task {} entry {} {}", t, i, std::string(100, 'x'));
    });
  }
  for (auto& thread : threads) thread.join();

  for (const std::string& text : {out.Take(), Read(file)}) {
    std::istringstream lines(text);
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
      // The long run of x's makes mixed lines visible: text from another thread would break the
      // run or the end of the line. The optional brace covers the JSON file, whose lines end in "}
      // where console lines end in a quote.
      EXPECT_THAT(line, ContainsRegex("task [0-9] entry [0-9]+ x{100}\"(\\})?$")) << line;
    }
    EXPECT_EQ(count, kThreads * kEntries);
  }
}

using LoggerDeathTest = LoggerTest;

TEST_F(LoggerDeathTest, FatalWritesTheEntryThenExitsWithStatusOne) {
  EXPECT_EXIT(WithError(support::Error("missing")).Fatal("no {} defined", "ZUMI_RSU_VRK_TYPE"),
              ::testing::ExitedWithCode(1),
              "level=fatal msg=\"no ZUMI_RSU_VRK_TYPE defined\" error=missing\n");

  const fs::path file = dir_ / "app.log";
  // The statement runs in a child process, so its InitLogger and exit leave this process
  // untouched, while the file it wrote stays on disk to be read here.
  EXPECT_EXIT(
      {
        InitLogger(Config{"info", "panic", {LogFile{file.string(), "fatal", std::nullopt}}});
        Fatal("stopping");
      },
      ::testing::ExitedWithCode(1), "");
  EXPECT_THAT(Read(file), ContainsRegex("\"level\":\"fatal\",\"message\":\"stopping\"\\}\n$"));
}

TEST_F(LoggerDeathTest, FailedConsoleWriteIsReportedAndEntryNotOfferedToFiles) {
  const fs::path file = dir_ / "app.log";
  // The child reports through its exit status: 3 if the log file exists, 0 if not. The pattern is
  // anchored at both ends, so exactly one failure line may appear, and the debug entry must add
  // none.
  EXPECT_EXIT(
      {
        InitLogger(Config{"info", "info", {LogFile{file.string(), std::nullopt, std::nullopt}}});
        ::close(STDOUT_FILENO);
        Info("lost");
        Debug("below the console level, still not written");
        std::_Exit(fs::exists(file) ? 3 : 0);
      },
      ::testing::ExitedWithCode(0), "^Failed to fire hook: write /dev/stdout: [^\n]+\n$");
}

}  // namespace
}  // namespace logging
