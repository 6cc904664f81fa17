#pragma once
// Starting the real binary with a generated configuration.
#include <boost/json/object.hpp>
#include <memory>
#include <string>
#include <vector>

#include "harness.h"

namespace e2e {

struct ServiceOptions {
  int port = 0;  // 0: a free port is chosen
  std::string cip_url;
  std::string spool_directory;  // empty: none configured
  std::string extra_yaml;       // appended to the file (e.g. a tcms_cip_zumi_map devices block)
  std::string stdout_level = "info";
  std::string default_level = "info";
  bool with_address = true;
  std::string server_yaml;  // further lines of the device_status_server section (indented)
  std::string log_file;     // empty: no log file
  std::vector<std::string> env = {"ZUMI_RSU_VRK_TYPE=TAVO", "ZUMI_RSU_VRK_SUBTYPE=TAVO_8",
                                  "ZUMI_RSU_NR=2801"};
  std::vector<std::string> args;  // replaces the default "-config <file>" when not empty
};

struct RunningService {
  TempDir dir;
  int port = 0;
  std::string config_path;
  std::unique_ptr<Process> process;
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }
};

// A translation map with the two CPU-load fields of COCE_IVG as "A" and "F" (for extra_yaml).
extern const char* const kCpuLoadMap;

// A message with COCE_IVG's five-minute CPU load.
std::string CpuMessage(int load);

// How often what occurs in text.
std::size_t CountOf(const std::string& text, const std::string& what);

// Writes the configuration into a fresh directory and starts the binary there.
std::unique_ptr<RunningService> StartService(ServiceOptions options);

// Polls /livez until the HTTP listener answers it (for at most about 5 seconds); for services
// whose log level hides the start line.
bool WaitLive(RunningService& service);

// GET /status, checked to be a JSON object.
boost::json::object Status(const RunningService& service);

// Waits for the start line, then until the HTTP listener (a task of its own, which may still be
// binding its port when the start line is written) answers /livez.
bool WaitReady(RunningService& service);

}  // namespace e2e
