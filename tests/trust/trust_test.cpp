// The trust module's rules on their own: which names and tokens grant a role, how token files
// are read, and how the audit keeps its lines per second.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../support/expect_ok.h"
#include "logging/capture.h"
#include "trust/access.h"
#include "trust/audit.h"
#include "trust/files.h"

namespace trust {
namespace {

// A grant matches the whole name, regardless of letter case. A leading "*" stands for exactly one
// non-empty label, and the dot after it must be there: "ivgxdiag.unit.local" fails because an "x"
// stands where that dot belongs.
TEST(Names, GrantMatchesCertificateName) {
  struct Case {
    const char* grant;
    const char* name;
    bool matches;
  } cases[] = {
      {"publisher.unit.local", "publisher.unit.local", true},
      {"publisher.unit.local", "PUBLISHER.Unit.Local", true},
      {"publisher.unit.local", "publisher.unit.local.evil", false},
      {"*.diag.unit.local", "ivg.diag.unit.local", true},
      {"*.diag.unit.local", "a.b.diag.unit.local", false},  // one label only
      {"*.diag.unit.local", "diag.unit.local", false},
      {"*.diag.unit.local", ".diag.unit.local", false},
      {"*.diag.unit.local", "ivgxdiag.unit.local", false},
      {"spiffe://unit/publisher", "spiffe://unit/publisher", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NameMatches(c.grant, c.name), c.matches) << c.grant << " / " << c.name;
  }
}

// The functions under test take paths, not text, so each test writes real files into the test's
// temporary directory.
class Files : public testing::Test {
 protected:
  // Writing the same name again replaces the earlier file, so its content has to be read before
  // the next call. The default mode, 0600, is one that the token reader accepts.
  std::string Write(const std::string& name, const std::string& text, mode_t mode = 0600) {
    const std::string path = testing::TempDir() + "trust_test_" + name;
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before anyone reads it.
    std::ofstream(path) << text;
    // The mode is set explicitly because a newly created file's mode depends on the umask, and a
    // file left by an earlier run keeps its old one.
    chmod(path.c_str(), mode);
    return path;
  }
};

TEST_F(Files, TokenFiles) {
  // The lengths are deliberate: 40 is well above the minimum and 32 is exactly on it, so a token
  // of the minimum length has to pass.
  const std::string good(40, 'g'), other(32, 'o');
  // The comment line, the blank line, the surrounding blanks and the carriage return all vanish,
  // and the tokens keep their order in the file.
  EXPECT_THAT(ReadTokenFile(Write("tokens", "# publishers\n\n  " + good + "  \r\n" + other + "\n"),
                            kMinTokenLength),
              support::IsOkAndHolds(std::vector<std::string>{good, other}));
  struct Refusal {
    std::string text;
    mode_t mode;
    std::string error;
  } refusals[] = {
      {good + "\n", 0604, "readable by every user (mode 0604)"},
      {"# nothing\n", 0600, "no token in the file"},
      {"short\n", 0600, "line 1: token shorter than 32 characters"},
      {good + " " + good + "\n", 0600, "line 1: a token holds no blanks"},
  };
  for (const Refusal& r : refusals) {
    const support::Result<std::vector<std::string>> read =
        ReadTokenFile(Write("refused", r.text, r.mode), kMinTokenLength);
    // Fatal, because the next lines read the error, which exists only when the read failed.
    ASSERT_FALSE(read.ok()) << r.error;
    EXPECT_THAT(read.error().message(), testing::HasSubstr(r.error));
    // An error must not repeat a token, since messages end up in logs. The last case tests this
    // hardest: its refused line holds the token twice.
    EXPECT_THAT(read.error().message(), testing::Not(testing::HasSubstr(good)));
  }
  // Group-readable, as Debian's ssl-cert group reads keys, is allowed.
  EXPECT_OK(CheckNotWorldAccessible(Write("group", good, 0640)));
}

TEST_F(Files, AccessDecidesEveryCombination) {
  const std::string publish(32, 'p'), read(32, 'r');
  config::AccessConfig config;
  // The publisher's name also fits the wildcard of the read role below, whereas
  // "reader.unit.local" fits only that wildcard. That lets one reader certificate serve both the
  // "another role" and the "wildcard" case.
  config.Publish = config::RoleGrants{false, {"publisher.unit.local"}, {Write("publish", publish)}};
  config.Read = config::RoleGrants{false, {"*.unit.local"}, {Write("read", read)}};
  const support::Result<Access> loaded = Access::Load(config, "access");
  ASSERT_OK(loaded);
  const Access& access = loaded.value();
  const std::vector<std::string> publisher = {"publisher.unit.local"},
                                 reader = {"reader.unit.local"}, none;
  struct Case {
    const char* what;
    Role role;
    const std::vector<std::string>* names;
    std::string authorization;
    Verdict verdict;
  } cases[] = {
      {"certificate grants", Role::kPublish, &publisher, "", Verdict::kGranted},
      {"token grants", Role::kPublish, &none, "Bearer " + publish, Verdict::kGranted},
      {"scheme in any case", Role::kPublish, &none, "bEaReR " + publish, Verdict::kGranted},
      {"either grants", Role::kPublish, &publisher, "Bearer " + read, Verdict::kGranted},
      {"nothing", Role::kPublish, &none, "", Verdict::kNoCredential},
      {"unknown token", Role::kPublish, &none, "Bearer " + std::string(32, 'x'),
       Verdict::kUnknownToken},
      {"unknown token beside a granting certificate", Role::kPublish, &publisher,
       "Bearer " + std::string(32, 'x'), Verdict::kUnknownToken},
      {"a token's prefix", Role::kPublish, &none, "Bearer " + publish.substr(0, 31),
       Verdict::kUnknownToken},
      {"another scheme", Role::kPublish, &none, "Basic " + publish, Verdict::kUnknownToken},
      {"certificate of another role", Role::kPublish, &reader, "", Verdict::kNotGranted},
      {"token of another role", Role::kPublish, &none, "Bearer " + read, Verdict::kNotGranted},
      {"wildcard", Role::kRead, &reader, "", Verdict::kGranted},
  };
  // A presented token that no role knows decides against the request even beside a granting
  // certificate. A token known for another role does no such harm: publisher certificate plus read
  // token is still granted.
  for (const Case& c : cases) {
    EXPECT_EQ(access.Decide(c.role, *c.names, c.authorization), c.verdict) << c.what;
  }
  // Without an access section every role is open.
  EXPECT_EQ(Access().Decide(Role::kPublish, none, "Bearer nonsense"), Verdict::kGranted);
}

// A flood of refusals writes at most kAuditLinesPerSecond lines a second, and the first line of
// a later second says how many were left out; the counts keep every refusal.
TEST(Audit, KeepsItsLinesPerSecond) {
  // The capture has to exist before the first refusal, or the lines counted below would be missed.
  logging::Capture logs;
  // Start at the beginning of a second, so that the flood falls into one.
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  // Subtracting the whole seconds leaves the fraction already gone: at 12.3 s the sleep lasts 1 -
  // 0.3 = 0.7 s.
  std::this_thread::sleep_for(std::chrono::seconds(1) -
                              (now - std::chrono::duration_cast<std::chrono::seconds>(now)));
  for (int i = 0; i < 25; ++i) {
    AuditRequest(
        {"flood", "192.0.2.1:1", "/devicestatus", Role::kPublish, Verdict::kNoCredential, 401, ""});
  }
  // More than a full second, so the next refusal, the 26th, falls into a later one and brings out
  // the line about those left out.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  AuditRequest(
      {"flood", "192.0.2.1:1", "/devicestatus", Role::kPublish, Verdict::kNoCredential, 401, ""});
  std::size_t lines = 0;
  for (const logging::CapturedEntry& entry : logs.Entries()) {
    if (entry.message.find("listener flood") != std::string::npos) ++lines;
  }
  // Of the 25 refusals in the flood 15 are left out, so 10 are written, and the late one makes 11.
  // The summary line does not name the listener and so is not counted.
  EXPECT_EQ(lines, static_cast<std::size_t>(kAuditLinesPerSecond) + 1);
  EXPECT_TRUE(
      logs.Contains(logging::Level::Warning, "security audit: 15 more refusals were not logged"));
  // The counts may hold entries of other listeners, so only those named "flood" are added up: 25 +
  // 1 = 26, whether logged or not.
  std::uint64_t counted = 0;
  for (const AuditCount& count : CountsSoFar().requests) {
    if (count.listener == "flood") counted += count.count;
  }
  EXPECT_EQ(counted, 26u);
}

}  // namespace
}  // namespace trust
