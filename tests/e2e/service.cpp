#include "service.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "testing/eventually.h"

namespace e2e {

const char* const kCpuLoadMap = R"(  tcms_cip_zumi_map:
    devices:
      COCE_IVG:
        CPULoadAlarm: {assembly_field: A, data_type: bool1}
        CPULoadFault: {assembly_field: F, data_type: bool1}
)";

std::string CpuMessage(int load) {
  return R"({"Device":[{"deviceIdentification":"COCE_IVG","deviceIsAvailable":true,)"
         R"("DeviceProperty":[{"propertyName":"CPUPercentAverage5Min","propertyValue":")" +
         std::to_string(load) + R"(","propertyIsAvailable":true}]}]})";
}

std::size_t CountOf(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::unique_ptr<RunningService> StartService(ServiceOptions options) {
  auto service = std::make_unique<RunningService>();
  service->port = options.port != 0 ? options.port : FreePort();
  std::string yaml;
  yaml += "logging:\n  default_level: " + options.default_level +
          "\n  stdout_level: " + options.stdout_level + "\n";
  if (!options.log_file.empty()) {
    yaml += "  log_files:\n    - filename: " + options.log_file + "\n";
  }
  if (!options.spool_directory.empty()) {
    yaml += "chain_monitoring:\n  spool_directory: " + options.spool_directory +
            "\n  interval_in_sec: 1\n";
  }
  yaml += "device_status_server:\n  port: " + std::to_string(service->port) + "\n";
  if (options.with_address) yaml += "  address: 127.0.0.1\n";
  yaml += options.server_yaml;
  yaml += "cip_communicator_config:\n  cip_communicator_url: \"" + options.cip_url + "\"\n";
  yaml += options.extra_yaml;
  service->config_path = service->dir.path() + "/config.yml";
  WriteFile(service->config_path, yaml);
  std::vector<std::string> argv = {DML_BINARY};
  if (options.args.empty()) {
    argv.push_back("-config");
    argv.push_back(service->config_path);
  } else {
    argv.insert(argv.end(), options.args.begin(), options.args.end());
  }
  std::vector<std::string> env = options.env;
  env.push_back("TZ=UTC");
  service->process = std::make_unique<Process>(argv, env, service->dir.path());
  return service;
}

bool WaitLive(RunningService& service) {
  return dml_testing::Eventually(
      [&] { return HttpRequest("GET", service.Url("/livez")).status == 200; });
}

bool WaitReady(RunningService& service) {
  return service.process->WaitForOutput("Started device_monitoring_logic") && WaitLive(service);
}

boost::json::object Status(const RunningService& service) {
  const Response answer = HttpRequest("GET", service.Url("/status"));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.headers.count("content-type") ? answer.headers.at("content-type") : "",
            "application/json");
  boost::system::error_code ec;
  boost::json::value status = boost::json::parse(answer.body, ec);
  EXPECT_FALSE(ec) << answer.body;
  if (ec || !status.is_object()) return {};
  return std::move(status.as_object());
}

}  // namespace e2e
