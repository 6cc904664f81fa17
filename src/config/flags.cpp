/*
 * Walks the arguments once and returns a record telling the caller either which path to use or
 * what to write and which status to exit with. Help and errors return at once with a fresh record,
 * so a path read earlier is dropped.
 */
#include "config/flags.h"

#include <fmt/format.h>

namespace config {

std::string UsageText(std::string_view program, std::string_view defaultPath) {
  return fmt::format(
      "Usage of {}:\n"
      "  -config string\n"
      "    \tpath to the configuration file (default \"{}\")\n",
      program, defaultPath);
}

namespace {

CommandLine Fail(std::string_view program, std::string_view defaultPath, std::string problem) {
  CommandLine result;
  result.exitStatus = 2;
  result.stderrText = std::move(problem) + "\n" + UsageText(program, defaultPath);
  return result;
}

}  // namespace

CommandLine ParseCommandLine(const std::vector<std::string>& args, std::string_view defaultPath) {
  const std::string program = args.empty() ? std::string() : args[0];
  CommandLine result;
  result.configPath = std::string(defaultPath);

  std::size_t i = 1;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-option: stop here
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the options (consumed, nothing follows matters)
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Fail(program, defaultPath, fmt::format("bad flag syntax: {}", arg));
    }
    ++i;

    bool hasValue = false;
    std::string_view value;
    // Splits at the first "=", so "-config=a=b" gives the path "a=b". "-config=" counts as having
    // a value and sets an empty path, not the default.
    if (const auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }

    if (name != "config") {
      if (name == "h" || name == "help") {
        CommandLine help;
        help.exitStatus = 0;
        help.stderrText = UsageText(program, defaultPath);
        return help;
      }
      return Fail(program, defaultPath, fmt::format("flag provided but not defined: -{}", name));
    }
    if (!hasValue) {
      if (i >= args.size()) return Fail(program, defaultPath, "flag needs an argument: -config");
      // Here i is already past the option, so this is the next argument, taken as it stands even
      // if it starts with "-".
      value = args[i];
      ++i;
    }
    // Overwrites the default or an earlier value, so the last -config wins when it is repeated.
    result.configPath = std::string(value);
  }
  return result;
}

}  // namespace config
