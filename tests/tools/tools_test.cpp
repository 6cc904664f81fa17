// Runs the two tools as real processes against each other on 127.0.0.1.
#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// A child process whose stdout is read line by line. args[0] is a program of this build: a cross
// build runs it through its emulator (DML_EMULATOR, "" in a native build).
class Process {
 public:
  // If the pipe cannot be made, pid_ and out_ both stay -1. If only the spawn fails, out_ is open
  // but at its end, so ReadLine returns nothing at once.
  explicit Process(std::vector<std::string> args) {
    std::istringstream emulator(DML_EMULATOR);
    std::vector<std::string> command;
    // Splitting at white space lets the emulator bring options of its own: "emu -L /x" puts three
    // words before the program, an empty text none.
    for (std::string word; emulator >> word;) command.push_back(word);
    args.insert(args.begin(), command.begin(), command.end());
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child carries these out in the order added: the write end first becomes its stdout, then
    // both original descriptors are closed.
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    // The pointers lead into the strings of args, which must stay unchanged until the spawn has
    // returned. The list has to end with a null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // posix_spawn does not search PATH, so the first word must be a path to the program.
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    // The parent's copy of the write end has to be closed as well: while it is open, read never
    // reports the end of the output.
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~Process() {
    // A child nobody waited for is killed and reaped, so a test that stops early leaves no process
    // behind. After Wait the pid may belong to another process, hence the check of status_.
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }

  bool started() const { return pid_ > 0; }

  // The next stdout line without its line feed; nothing at end of output or after the limit.
  std::optional<std::string> ReadLine(std::chrono::milliseconds limit = 10s) {
    // The limit holds for the whole call: each round polls only for the time left, so output
    // arriving in pieces does not extend it. A line already in buffer_ is returned even with a
    // limit of 0.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      // A timeout or an interrupted poll goes back to the top, where the deadline decides.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      // An unfinished last line stays in buffer_ and is not returned.
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  // All remaining output, up to the end of the stream.
  std::string ReadAll() {
    std::string all;
    while (auto line = ReadLine()) all += *line + "\n";
    return all;
  }

  // The exit status, or -1 when it ended by a signal.
  int Wait() {
    // A child can be reaped only once, so the status is kept for later calls and for the
    // destructor.
    if (!status_) {
      int raw = 0;
      ::waitpid(pid_, &raw, 0);
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    }
    return *status_;
  }

  void Signal(int signal) { ::kill(pid_, signal); }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
  std::optional<int> status_;
};

// A running stand-in with its address.
struct StandIn {
  explicit StandIn(std::vector<std::string> extra) : process(Args(std::move(extra))) {
    const auto first = process.ReadLine();
    // port stays 0 when the line is missing or different, which the tests check before they send
    // anything.
    if (first && first->starts_with("listening on 127.0.0.1:")) {
      port = std::stoi(first->substr(std::string("listening on 127.0.0.1:").size()));
    }
  }
  static std::vector<std::string> Args(std::vector<std::string> extra) {
    extra.insert(extra.begin(), CIP_STANDIN_PATH);
    return extra;
  }
  std::string Url(const std::string& path = "/devicestatus") const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }

  Process process;
  int port = 0;
};

// libcurl takes any count other than the one it passed as a write error, so the whole size is
// reported as handled. Without a callback it would print the body to stdout.
size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

// Sends one request over a fresh connection; returns the status or 0 on failure.
long Send(const std::string& url, const std::string& method, const std::string& body) {
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // This replaces only the method's name; the body set next is sent as for a POST, also with PUT.
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  // libcurl keeps the pointer and makes no copy, so body must live until the transfer is over.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Discard);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 5000L);
  long status = 0;
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  return status;
}

Process Publisher(std::vector<std::string> args) {
  args.insert(args.begin(), PUBLISHER_PATH);
  // The object is built directly in the caller's variable. A Process must not be copied, as each
  // destructor kills pid_ and closes out_.
  return Process(std::move(args));
}

TEST(CipStandInTest, PrintsEachRequestAndAnswersWithTheChosenStatus) {
  struct Case {
    std::vector<std::string> args;
    long status;
  };
  for (const Case& c : std::vector<Case>{
           {{}, 204}, {{"--status", "200"}, 200}, {{"--status", "503", "--delay-ms", "20"}, 503}}) {
    StandIn standIn(c.args);
    ASSERT_NE(standIn.port, 0);
    EXPECT_EQ(Send(standIn.Url(), "PUT", R"({"Device":[]})"), c.status);
    EXPECT_EQ(standIn.process.ReadLine(), R"(PUT /devicestatus {"Device":[]})");
    // A body with line breaks stays on one line.
    EXPECT_EQ(Send(standIn.Url("/x?y=1"), "POST", "a\nb\\"), c.status);
    // In the raw string the line feed appears as a backslash and an n, and the body's single
    // backslash as two.
    EXPECT_EQ(standIn.process.ReadLine(), R"(POST /x?y=1 a\nb\\)");
    standIn.process.Signal(SIGTERM);
    EXPECT_EQ(standIn.process.Wait(), 0);
  }
}

TEST(CipStandInTest, QuietPrintsOnlyTheAddressAndSigintEndsIt) {
  StandIn standIn({"--quiet"});
  ASSERT_NE(standIn.port, 0);
  EXPECT_EQ(Send(standIn.Url(), "PUT", "{}"), 204);
  standIn.process.Signal(SIGINT);
  EXPECT_EQ(standIn.process.Wait(), 0);
  // The pipe keeps its content after the child's exit, so reading after Wait misses nothing. The
  // address line was already taken by the StandIn constructor.
  EXPECT_EQ(standIn.process.ReadAll(), "");
}

TEST(ToolsTest, WrongCommandLinesExitWithTwo) {
  // In order: a port above 65535, a status that is not a number, an option without its value and
  // an unknown option.
  const std::vector<std::vector<std::string>> standIn = {
      {"--port", "70000"}, {"--status", "abc"}, {"--delay-ms"}, {"--bogus"}};
  for (const auto& args : standIn) {
    Process p(StandIn::Args(args));
    EXPECT_EQ(p.Wait(), 2) << args[0];
  }
  const std::vector<std::vector<std::string>> publisher = {
      {"--fleet"},                                            // no URL
      {"--url", "http://127.0.0.1:1/"},                       // neither files nor fleet
      {"--url", "http://127.0.0.1:1/", "--fleet", "f.json"},  // both
      {"--url", "http://127.0.0.1:1/", "--method", "GET", "--fleet"},
      {"--url", "http://127.0.0.1:1/", "--fleet", "--rate", "fast"},
      {"--url", "http://127.0.0.1:1/", "--fleet", "--count", "0"},
      {"--url", "http://127.0.0.1:1/", "--count", "3", "f.json"},  // fleet options with files
  };
  for (const auto& args : publisher) {
    Process p = Publisher(args);
    // A request that fails gives status 1, so 2 tells a refused command line from an attempt to
    // reach the URL.
    EXPECT_EQ(p.Wait(), 2) << ::testing::PrintToString(args);
  }
}

TEST(PublisherTest, SendsFilesAndReportsEachAnswer) {
  StandIn standIn({"--status", "200"});
  ASSERT_NE(standIn.port, 0);
  const auto dir = std::filesystem::temp_directory_path();
  // The process id keeps test programs running at the same time from sharing the file.
  const auto file = dir / ("publisher_test_" + std::to_string(::getpid()) + ".json");
  // The temporary stream is destroyed at the end of this statement, which writes out and closes
  // the file before the publisher reads it.
  std::ofstream(file) << R"({"VRK-Header":{},"Device":[]})";

  Process publisher = Publisher({"--url", standIn.Url(), "--method", "POST", file.string()});
  EXPECT_EQ(publisher.ReadLine(), file.string() + ": 200");
  EXPECT_THAT(publisher.ReadLine().value_or(""), StartsWith("summary: requests=1 200=1 errors=0"));
  EXPECT_EQ(publisher.Wait(), 0);
  EXPECT_EQ(standIn.process.ReadLine(), R"(POST /devicestatus {"VRK-Header":{},"Device":[]})");

  // A missing file is an error of its own; the others are still sent.
  Process mixed = Publisher({"--url", standIn.Url(), file.string(), (dir / "missing.json")});
  const std::string out = mixed.ReadAll();
  EXPECT_THAT(out, HasSubstr(file.string() + ": 200\n"));
  EXPECT_THAT(out, HasSubstr("missing.json: error: cannot read the file\n"));
  EXPECT_THAT(out, HasSubstr("summary: requests=2 200=1 errors=1"));
  // One failure among two requests is enough for status 1.
  EXPECT_EQ(mixed.Wait(), 1);
  std::filesystem::remove(file);
}

TEST(PublisherTest, FleetExitStatusFollowsTheAnswers) {
  struct Case {
    std::vector<std::string> standInArgs;
    std::string summary;
    int exit;
  };
  // 204 counts as accepted like 200; any other status is a failure.
  for (const Case& c : std::vector<Case>{{{"--status", "200"}, "200=6", 0},
                                         {{}, "204=6", 0},
                                         {{"--status", "500"}, "500=6", 1}}) {
    StandIn standIn(c.standInArgs);
    ASSERT_NE(standIn.port, 0);
    Process publisher = Publisher(
        {"--url", standIn.Url(), "--fleet", "--count", "6", "--rate", "0", "--concurrency", "3"});
    // Every message reaches the stand-in as a PUT of one device-status document. (Its output
    // is read first: the stand-in waits while its output pipe is full.)
    for (int i = 0; i < 6; ++i) {
      // With --concurrency 3 the order of arrival is not fixed, so every line gets the same
      // checks.
      const std::string line = standIn.process.ReadLine().value_or("");
      EXPECT_THAT(line, StartsWith(R"(PUT /devicestatus {"VRK-Header":{"rollingStockNumber":)"));
      EXPECT_THAT(line, HasSubstr(R"("deviceIdentification":"COCE_IGES1M3")"));
      EXPECT_THAT(line, HasSubstr(R"("deviceIdentification":"COCE_IVG")"));
      EXPECT_THAT(line, HasSubstr(R"("propertyName":"CPUPercentAverage5Min")"));
    }
    const std::string out = publisher.ReadAll();
    EXPECT_THAT(out, HasSubstr("summary: requests=6 " + c.summary + " errors=0")) << out;
    EXPECT_EQ(publisher.Wait(), c.exit) << out;
  }
}

TEST(PublisherTest, FleetMessagesCarryTheRingAndTheCounters) {
  StandIn standIn({"--status", "200"});
  ASSERT_NE(standIn.port, 0);
  Process publisher = Publisher({"--url", standIn.Url(), "--fleet", "--count", "5", "--quiet"});
  std::vector<std::string> lines;
  // The checks below take lines[0] for the first message and lines[4] for the fifth, so they rely
  // on the messages arriving in order.
  for (int i = 0; i < 5; ++i) lines.push_back(standIn.process.ReadLine().value_or(""));
  EXPECT_THAT(publisher.ReadAll(), StartsWith("summary: requests=5 200=5 errors=0"));
  EXPECT_EQ(publisher.Wait(), 0);

  // The ring is closed (only its first switch reports 1) except in every fifth message.
  auto countOnes = [](const std::string& line) {
    size_t n = 0;
    // Moving on by one character after a match keeps the next search from finding the same place
    // again.
    for (size_t at = 0;
         (at = line.find(R"("RingStatus","propertyValue":"1")", at)) != std::string::npos; ++at) {
      ++n;
    }
    return n;
  };
  EXPECT_EQ(countOnes(lines[0]), 1u);
  // The fifth message reports the ring open: a second switch has the value 1.
  EXPECT_EQ(countOnes(lines[4]), 2u);
  for (const char* needle :
       {R"("propertyName":"PortRxDrops.1")", R"("propertyName":"PortDrops.8")",
        R"("propertyName":"PortCRCAlignment.3")", R"("propertyName":"PortTxDrops.2")",
        R"("deviceIdentification":"COCE_ICES1")", R"("deviceIsAvailable":true)"}) {
    EXPECT_THAT(lines[0], HasSubstr(needle));
  }
  // The part after the T accepts seconds with or without a fraction.
  EXPECT_THAT(lines[0], ::testing::ContainsRegex(
                            R"("timeOfGeneration":"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]+Z")"));
}

TEST(PublisherTest, NoAnswerIsAnError) {
  // The stand-in answers after the publisher has given up.
  StandIn slow({"--delay-ms", "2000", "--quiet"});
  ASSERT_NE(slow.port, 0);
  Process publisher =
      Publisher({"--url", slow.Url(), "--timeout-ms", "100", "--fleet", "--count", "1"});
  const std::string out = publisher.ReadAll();
  EXPECT_THAT(out, HasSubstr("message 1: error: "));
  // No status is listed between the two counts, because a request without an answer appears only
  // under errors.
  EXPECT_THAT(out, HasSubstr("summary: requests=1 errors=1"));
  EXPECT_EQ(publisher.Wait(), 1);
}

}  // namespace
