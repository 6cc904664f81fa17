/*
 * Checks how ParseCommandLine turns an argument vector into a config path, an exit status and text
 * for stderr. Accepted command lines must give status -1 and no text, help gives 0 with the usage,
 * and a bad option gives 2 with one line of explanation before the same usage. The tables leave
 * out the program name, which the loops put in front.
 */
#include "config/flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace config {
namespace {

// The first line repeats the program name, so this text only matches calls whose first argument is
// "./dml". The default path must agree with the one expected in the tests below.
const std::string kUsage =
    "Usage of ./dml:\n"
    "  -config string\n"
    "    \tpath to the configuration file (default \"/etc/zumi/device_monitoring_logic.yml\")\n";

struct Accepted {
  std::vector<std::string> args;  // after the program name
  std::string path;
};

TEST(ParseCommandLine, AcceptedForms) {
  const std::string def = "/etc/zumi/device_monitoring_logic.yml";
  // A repeated option keeps its last value, and "-config=" yields an empty path instead of falling
  // back to the default. Only the first equals sign splits name from value, so "--config=a=b.yml"
  // gives "a=b.yml".
  const std::vector<Accepted> rows = {
      {{}, def},
      {{"-config", "a.yml"}, "a.yml"},
      {{"--config", "a.yml"}, "a.yml"},
      {{"-config=a.yml"}, "a.yml"},
      {{"--config=a=b.yml"}, "a=b.yml"},
      {{"-config="}, ""},
      {{"-config", "a.yml", "-config", "b.yml"}, "b.yml"},
      // Parsing stops at the first non-option; it and everything after it are ignored.
      {{"x", "-config", "a.yml"}, def},
      {{"-config", "a.yml", "x", "-bogus"}, "a.yml"},
      {{"-", "-config", "a.yml"}, def},
      {{"--", "-config", "a.yml"}, def},
      {{"-config", "a.yml", "--", "-bogus"}, "a.yml"},
      // The value may itself look like an option.
      {{"-config", "-h"}, "-h"},
  };
  for (const Accepted& row : rows) {
    std::vector<std::string> args{"./dml"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    const CommandLine result = ParseCommandLine(args);
    SCOPED_TRACE(testing::PrintToString(row.args));
    EXPECT_EQ(result.exitStatus, -1);
    EXPECT_EQ(result.stderrText, "");
    EXPECT_EQ(result.configPath, row.path);
  }
}

struct Refused {
  std::vector<std::string> args;
  int status;
  std::string stderrText;
};

TEST(ParseCommandLine, HelpAndProblems) {
  // Help ends parsing at once, so the "-bogus" after "--help" goes unreported. Undefined and
  // incomplete options are named with one dash and no value, as "--verbose=1" becomes "-verbose",
  // whereas bad syntax echoes the argument unchanged.
  const std::vector<Refused> rows = {
      {{"-h"}, 0, kUsage},
      {{"--h"}, 0, kUsage},
      {{"-help"}, 0, kUsage},
      {{"--help", "-bogus"}, 0, kUsage},
      {{"-config", "a.yml", "-help"}, 0, kUsage},
      {{"-x"}, 2, "flag provided but not defined: -x\n" + kUsage},
      {{"--verbose=1"}, 2, "flag provided but not defined: -verbose\n" + kUsage},
      {{"-Config", "a.yml"}, 2, "flag provided but not defined: -Config\n" + kUsage},
      {{"-config"}, 2, "flag needs an argument: -config\n" + kUsage},
      {{"--config"}, 2, "flag needs an argument: -config\n" + kUsage},
      {{"---config", "a"}, 2, "bad flag syntax: ---config\n" + kUsage},
      {{"-=a"}, 2, "bad flag syntax: -=a\n" + kUsage},
  };
  for (const Refused& row : rows) {
    std::vector<std::string> args{"./dml"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    const CommandLine result = ParseCommandLine(args);
    SCOPED_TRACE(testing::PrintToString(row.args));
    EXPECT_EQ(result.exitStatus, row.status);
    EXPECT_EQ(result.stderrText, row.stderrText);
  }
}

TEST(ParseCommandLine, WithoutProgramName) {
  EXPECT_EQ(ParseCommandLine({}).configPath, "/etc/zumi/device_monitoring_logic.yml");
  // Searching backwards from position 0 can only match at the start, which makes this a prefix
  // test. An empty program name leaves nothing between "of " and the colon.
  EXPECT_EQ(ParseCommandLine({"", "-h"}).stderrText.rfind("Usage of :\n", 0), 0u);
}

}  // namespace
}  // namespace config
