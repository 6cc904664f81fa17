// config_check: reads the configuration file the service reads and lists, with line numbers,
// what the service would accept but is almost surely a mistake.
//
//   config_check [-5car] [FILE]      (FILE defaults to /etc/zumi/device_monitoring_logic.yml)
//
// Exit status: 0 clean, 1 findings (including a file the service would refuse), 2 the file
// cannot be read or the command line is wrong.
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/security.h"
#include "config/config.h"
#include "config/flags.h"
#include "hal_generic/url.h"
#include "logic_tavo/ring_status.h"
#include "tavo_names/tavo_names.h"

namespace {

// Findings are gathered by all the checks first and printed at the end in line order, so a check
// may add them in any order.
struct Finding {
  int line;  // 1-based; 0 when no line applies
  std::string text;
};

// Compared exactly, letter case included. The finding about data_type spells out the same four
// names, so both have to change together.
const std::set<std::string> kDataTypes = {"bool1", "unsigned8", "char8*8", "char8*7"};

// yaml-cpp counts lines from zero. The mark of a block map is where its first key stands, so
// callers that want the line of the key above it subtract one.
int Line(const YAML::Node& node) { return node.Mark().line + 1; }

// The URL problem, or an empty text when the URL can work.
std::string UrlProblem(const std::string& url) {
  // Faults of the parser come first, since the scheme is worth comparing only once the URL has
  // been taken apart.
  const hal_generic::ParsedUrl parsed = hal_generic::ParseUrl(url);
  switch (parsed.fault) {
    case hal_generic::UrlFault::kEmpty:
      return "cip_communicator_url is empty: every delivery to the CIP communicator fails";
    case hal_generic::UrlFault::kNoScheme:
    case hal_generic::UrlFault::kMalformed:
      return "cip_communicator_url cannot be parsed as a URL";
    case hal_generic::UrlFault::kNoHost:
      return "cip_communicator_url has no host";
    case hal_generic::UrlFault::kNone:
      break;
  }
  if (parsed.url.scheme != "http") {
    return "cip_communicator_url has the scheme \"" + parsed.url.scheme + "\": only http can work";
  }
  return {};
}

}  // namespace

// The file is decoded twice from the same bytes: by the service's own parser for the values the
// service would see, and by yaml-cpp for the line numbers. The checks then compare the two views
// and collect findings. The service's parser goes first, because its refusal ends the run with
// status 1 before any other check.
int main(int argc, char** argv) {
  bool five_car = false;
  std::string path(config::kDefaultConfigPath);
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // The known options must be tested before the branch that refuses everything else beginning
    // with "-", a lone "-" included.
    if (arg == "-5car" || arg == "--5car") {
      five_car = true;
    } else if (arg == "-h" || arg == "--help") {
      std::fprintf(stderr, "usage: %s [-5car] [FILE]\n", argv[0]);
      return 0;
    } else if (!arg.empty() && arg[0] == '-') {
      std::fprintf(stderr, "unknown option %s\nusage: %s [-5car] [FILE]\n", arg.c_str(), argv[0]);
      return 2;
    } else {
      // When several files are given, the last one is checked.
      path = arg;
    }
  }

  const support::Result<std::string> read = config::readConfigFile(path);
  if (!read.ok()) {
    std::fprintf(stderr, "%s\n", read.error().message().c_str());
    return 2;
  }
  const std::string& bytes = read.value();
  const support::Result<config::ServiceConfig> decoded = config::parseConfig(bytes);
  if (!decoded.ok()) {
    std::printf("%s: the service refuses this file (\"unable to parse configuration file\"):\n%s\n",
                path.c_str(), decoded.error().message().c_str());
    return 1;
  }
  const config::ServiceConfig& parsed = decoded.value();

  std::vector<Finding> findings;
  YAML::Node root;
  try {
    root = YAML::Load(bytes);
  } catch (const std::exception& e) {
    std::printf("%s: %s\n", path.c_str(), e.what());
    return 1;
  }

  // The device status server: the address is required, the port must be one a server can use.
  const auto& server = parsed.DeviceStatusServer;
  const YAML::Node serverNode = root["device_status_server"];
  const int serverLine = serverNode ? Line(serverNode) - 1 : 0;
  if (server.Address.empty() || server.Address == "0") {
    findings.push_back({serverLine,
                        "device_status_server.address is missing, empty or 0: the "
                        "service stops with \"Config is incomplete, exiting\""});
  }
  // Port 0 stands for the default, 5015, and is no finding. The 64-bit type keeps a value such as
  // 70000 intact for the range check.
  const int64_t port = server.Port == 0 ? 5015 : server.Port;
  if (port < 1 || port > 65535) {
    // The port is a plain value on its key's line, so nothing is subtracted here. The test of
    // serverNode comes first because the section may be absent.
    findings.push_back({serverNode && serverNode["port"] ? Line(serverNode["port"]) : serverLine,
                        "device_status_server.port " + std::to_string(port) +
                            " is outside 1-65535: the HTTP server cannot listen"});
  }

  // The listeners' TLS and access files: what start-up refuses, and what deserves a warning
  // (tokens in the clear, a CRL past its next update, a certificate expiring within 30 days).
  const YAML::Node tlsNode = serverNode ? serverNode["tls"] : YAML::Node();
  const int securityLine = tlsNode ? Line(tlsNode) - 1 : serverLine;
  // Uses the service's own loader, so the result depends on the files this host has and on what
  // the user running the tool may read.
  const support::Result<app::ServiceSecurity> security = app::LoadSecurity(server);
  if (!security.ok()) {
    findings.push_back({securityLine, security.error().message() +
                                          ": the service stops with \"unable to load the "
                                          "listeners' TLS and access files\""});
  } else {
    // Warnings need the loaded files, so they are asked for only when loading succeeded; a failed
    // load gives a single finding instead.
    for (const std::string& warning : app::SecurityWarnings(security.value())) {
      findings.push_back({securityLine, warning});
    }
  }

  const YAML::Node cip = root["cip_communicator_config"];
  // The decoded value is judged, and the YAML node serves only to find its line. When the key is
  // missing the finding is printed without one.
  const std::string urlProblem = UrlProblem(parsed.CipCommunicator.CipCommunicatorURL);
  if (!urlProblem.empty()) {
    const YAML::Node urlNode = cip ? cip["cip_communicator_url"] : YAML::Node();
    findings.push_back({urlNode ? Line(urlNode) : 0, urlProblem});
  }

  // The translation map.
  YAML::Node devices;
  // Each level is tested before the next is entered, because any part of the path may be absent.
  if (cip && cip["tcms_cip_zumi_map"] && cip["tcms_cip_zumi_map"]["devices"]) {
    devices = cip["tcms_cip_zumi_map"]["devices"];
  }
  const int devicesLine = devices ? Line(devices) - 1 : 0;
  // Declared outside the loops, so an assembly field used twice is found across devices as well as
  // within one.
  std::map<std::string, std::pair<int, std::string>> firstUse;  // assembly field -> line, entry
  std::map<std::string, int> deviceLines;
  const auto& prefixes = tavo_names::kCalculationInputs;
  // Anything other than a map, such as a list or an empty value, has no device names to walk
  // through.
  if (devices && devices.IsMap()) {
    for (const auto& device : devices) {
      // The fallback gives an empty name for a key that is not plain text, where the conversion
      // would otherwise throw.
      const std::string deviceName = device.first.as<std::string>("");
      // Noted before the next test, so a device whose value is not a map still has a line for the
      // findings about missing entries.
      deviceLines[deviceName] = Line(device.first);
      if (!device.second.IsMap()) continue;
      for (const auto& property : device.second) {
        const std::string propertyName = property.first.as<std::string>("");
        const std::string entry = deviceName + "/" + propertyName;
        const int line = Line(property.first);
        for (const auto& prefix : prefixes) {
          // Searching backwards from position 0 can match only at the start, so this asks whether
          // the name begins with the prefix.
          if (propertyName.rfind(prefix, 0) == 0) {
            findings.push_back({line, entry + ": the name begins with \"" + std::string(prefix) +
                                          "\", a raw input of the calculations that is never "
                                          "sent, whatever the map says"});
            // One finding per property is enough, even if several prefixes fit.
            break;
          }
        }
        if (!property.second.IsMap()) continue;
        const YAML::Node type = property.second["data_type"];
        // A missing or structured data_type becomes an empty text, which is not in the set and is
        // therefore reported like a wrong one.
        const std::string dataType = type && type.IsScalar() ? type.Scalar() : "";
        if (kDataTypes.count(dataType) == 0) {
          findings.push_back({type ? Line(type) : line,
                              entry + ": data_type \"" + dataType +
                                  "\" is not one of bool1, unsigned8, char8*8, char8*7: the value "
                                  "is stored but never sent"});
        }
        const YAML::Node field = property.second["assembly_field"];
        const std::string assemblyField = field && field.IsScalar() ? field.Scalar() : "";
        // Entries without an assembly field are left out, or they would all clash with each other
        // over the empty name.
        if (!assemblyField.empty()) {
          auto [it, inserted] = firstUse.emplace(assemblyField, std::make_pair(line, entry));
          if (!inserted) {
            findings.push_back({line, entry + ": assembly field \"" + assemblyField +
                                          "\" is also named by " + it->second.second + " (line " +
                                          std::to_string(it->second.first) +
                                          "): only one of the two values is sent"});
          }
        }
      }
    }
  }

  // Calculated properties without a map entry are logged as untranslatable on every cycle.
  const auto& map = parsed.CipCommunicator.TcmsCipZumiMap.Devices;
  // Looks in the decoded map, not in the YAML, so it answers for what the service itself has read.
  auto hasEntry = [&](const std::string& device, const std::string& property) {
    auto d = map.find(device);
    return d != map.end() && d->second.count(property) > 0;
  };
  // A device absent from the file has no line of its own, so its finding points to the head of the
  // device map.
  auto lineOf = [&](const std::string& device) {
    auto it = deviceLines.find(device);
    return it != deviceLines.end() ? it->second : devicesLine;
  };
  auto missing = [&](const std::string& device, const std::string& property) {
    if (!hasEntry(device, property)) {
      findings.push_back({lineOf(device), "calculated property " + property + " of " + device +
                                              " has no map entry: it is never sent"});
    }
  };
  for (const std::string_view property :
       {tavo_names::kRingStatusOutput, tavo_names::kRingOpened1, tavo_names::kRingOpened2,
        tavo_names::kCpuLoadFault, tavo_names::kCpuLoadAlarm}) {
    missing(std::string(tavo_names::kComputer), std::string(property));
  }
  // Joins the switches of the ring with those named in the map. A set, because a switch is often
  // in both and should be reported once.
  std::set<std::string> switches;
  // The only effect of -5car: it selects which ring's switches must have entries, even when the
  // map does not name them.
  for (const auto& name :
       five_car ? logic_tavo::RingGeometry5Car() : logic_tavo::RingGeometryDefault()) {
    switches.insert(name);
  }
  for (const auto& [device, properties] : map) {
    if (tavo_names::IsSwitch(device)) switches.insert(device);
  }
  for (const auto& device : switches) {
    // The family is recognised anywhere in the device name and decides which drop counter is
    // expected; the CRC counter is expected of every switch.
    const bool iges = device.find(tavo_names::kIgesFamily) != std::string::npos;
    missing(device,
            std::string(iges ? tavo_names::kPortDropsTotal : tavo_names::kPortRxTxDropsTotal));
    missing(device, std::string(tavo_names::kPortCrcAlignmentTotal));
  }

  // Stable, so findings on the same line stay in the order of the checks; those without a line
  // come first.
  std::stable_sort(findings.begin(), findings.end(),
                   [](const Finding& a, const Finding& b) { return a.line < b.line; });
  for (const auto& f : findings) {
    // A line of zero or less means that no place in the file is known, so only the path is
    // printed.
    if (f.line > 0) {
      std::printf("%s:%d: %s\n", path.c_str(), f.line, f.text.c_str());
    } else {
      std::printf("%s: %s\n", path.c_str(), f.text.c_str());
    }
  }
  if (findings.empty()) {
    std::printf("%s: no findings\n", path.c_str());
    return 0;
  }
  return 1;
}
