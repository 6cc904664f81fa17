#pragma once
// The command line of the service: one option, "config", with the path of the configuration
// file. The parser is pure: it never prints or exits, it tells the caller what to do.
#include <string>
#include <string_view>
#include <vector>

namespace config {

inline constexpr std::string_view kDefaultConfigPath = "/etc/zumi/device_monitoring_logic.yml";

struct CommandLine {
  std::string configPath;
  int exitStatus = -1;     // >= 0: write stderrText to stderr and end the process with it
  std::string stderrText;  // usage and problem lines; empty when parsing succeeded
};

// The usage text, "Usage of <program>:" followed by the option's description.
std::string UsageText(std::string_view program, std::string_view defaultPath = kDefaultConfigPath);

// Parses args (args[0] is the program name as invoked). The option is written -config or
// --config, with its value after "=" or as the next argument. Parsing stops at the first
// argument that is not an option ("-" counts as one that is not; "--" ends the options and is
// consumed); the rest is ignored. -h/-help (one or two dashes) asks for the usage (status 0); an
// undefined option, bad option syntax or -config without a value gives a problem line and the
// usage (status 2). Without the option the path is defaultPath.
CommandLine ParseCommandLine(const std::vector<std::string>& args,
                             std::string_view defaultPath = kDefaultConfigPath);

}  // namespace config
