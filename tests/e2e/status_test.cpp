// The operator's views through the real binary: GET /status, GET /metrics and GET / with the
// router's rules, the Checkmk local checks beside the heartbeat, and the service manager's notify
// socket (READY=1, WATCHDOG=1, STOPPING=1).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <regex>
#include <set>

#include "harness.h"
#include "service.h"
#include "testing/eventually.h"

namespace e2e {
namespace {

namespace json = boost::json;
using ::testing::HasSubstr;
using ::testing::Not;

std::string Sample(const std::string& name) {
  return ReadFile(std::string(DML_SOURCE_DIR) + "/config/samples/" + name);
}

const char* const kOfflineIges3M5 =
    R"({"Device":[{"deviceIdentification":"COCE_IGES3M5","deviceIsAvailable":false}]})";

const json::object* SwitchNamed(const json::array& switches, const std::string& name) {
  for (const json::value& entry : switches) {
    if (entry.at("name").as_string() == name) return &entry.as_object();
  }
  return nullptr;
}

class StatusViews : public ::testing::Test {
 protected:
  void Start(const std::string& cipUrl) {
    ServiceOptions options;
    options.cip_url = cipUrl;
    options.spool_directory = spool.path();
    options.extra_yaml = std::string(kCpuLoadMap) + "data_store:\n  stale_data_threshold: 1h\n";
    s = StartService(options);
    ASSERT_TRUE(WaitReady(*s)) << s->process->Stderr();
  }
  TempDir spool;
  std::unique_ptr<RunningService> s;
};

TEST_F(StatusViews, StatusShowsTheOpenRingTheOfflineSwitchTheChainAndItsHistory) {
  RecordingServer cip(204);
  Start("http://127.0.0.1:" + std::to_string(cip.Port()) + "/cip");
  EXPECT_EQ(HttpRequest("PUT", s->Url("/devicestatus"), Sample("01-ring-open.json")).status, 200);
  EXPECT_EQ(HttpRequest("PUT", s->Url("/devicestatus"), kOfflineIges3M5).status, 200);
  EXPECT_EQ(HttpRequest("PUT", s->Url("/devicestatus"), "{not json").status, 500);
  EXPECT_TRUE(cip.WaitForRequests(2));
  // The stand-in has the second delivery; the service counts it once it has read the answer.
  json::object status;
  ASSERT_TRUE(dml_testing::Eventually([&] {
    status = Status(*s);
    return status.at("chain").at("deliveries").at("succeeded") == 2;
  })) << status;
  ASSERT_TRUE(status.contains("generatedAt"));
  EXPECT_EQ(status.at("train"), json::parse(R"({"type":"TAVO","subtype":"TAVO_8",
                                               "number":"2801","ringSwitches":24})"));
  const json::object& ring = status.at("ring").as_object();
  EXPECT_EQ(ring.at("state"), "open");
  EXPECT_EQ(ring.at("openBetween"), json::parse(R"(["COCE_IGES2H2","COCE_IGES3H2"])"));
  const json::array& ringSwitches = ring.at("switches").as_array();
  ASSERT_EQ(ringSwitches.size(), 24u);
  EXPECT_EQ(ringSwitches[0].at("name"), "COCE_IGES2M3");  // ring order
  EXPECT_EQ(ringSwitches[23].at("name"), "COCE_IGES1M3");
  EXPECT_EQ(ringSwitches[0].at("ringStatus"), "2");
  EXPECT_EQ(ringSwitches[0].at("online"), true);
  EXPECT_EQ(SwitchNamed(ringSwitches, "COCE_IGES3M5")->at("online"), false);

  const json::array& switches = status.at("switches").as_array();
  EXPECT_EQ(switches[0].at("name"), "COCE_IGES2M3");  // ring order first, then the others
  const json::object* iges = SwitchNamed(switches, "COCE_IGES2M3");
  ASSERT_NE(iges, nullptr);
  EXPECT_EQ(iges->at("portDrops"), 14);  // PortRxDrops.* + PortDrops.* of the sample
  EXPECT_TRUE(iges->at("crcErrors").is_int64());
  EXPECT_TRUE(iges->at("lastUpdate").is_string());
  EXPECT_GE(iges->at("ageSeconds").to_number<double>(), 0.0);
  EXPECT_EQ(iges->at("stale"), false);
  EXPECT_EQ(SwitchNamed(switches, "COCE_IGES3M5")->at("online"), false);
  EXPECT_NE(SwitchNamed(switches, "COCE_ICES1"), nullptr);

  EXPECT_TRUE(status.at("cpu").at("load").is_number());
  EXPECT_EQ(status.at("stale"), json::parse(R"({"thresholdSeconds":3600,"devices":[]})"));

  EXPECT_EQ(status.at("chain"), json::parse(R"({
    "received":3,"decoded":2,"refused":{"badRequest":1,"tooLarge":0,"busy":0},"cycles":2,
    "deliveries":{"succeeded":2,"failed":0,"failing":false,"lastError":null,"lastErrorAt":null},
    "waiting":0})"));

  std::vector<std::string> history;
  for (const json::value& entry : status.at("history").as_array()) {
    EXPECT_TRUE(entry.at("at").is_string());
    history.push_back(std::string(entry.at("kind").as_string()) + ": " +
                      std::string(entry.at("text").as_string()));
  }
  EXPECT_THAT(history, ::testing::ElementsAre(
                           "ring: ring opened between COCE_IGES2H2 and COCE_IGES3H2",
                           "cpu: CPU load alarm on", "device: COCE_IGES3M5 went offline"));
}

TEST_F(StatusViews, NewRoutesFollowTheRoutersRules) {
  Start("");
  struct Case {
    const char* method;
    const char* path;
    long status;
  };
  for (const Case& c :
       {Case{"GET", "/status", 200}, Case{"GET", "/metrics", 200}, Case{"GET", "/", 200},
        Case{"OPTIONS", "/status", 200}, Case{"POST", "/status", 405}, Case{"PUT", "/metrics", 405},
        Case{"DELETE", "/", 405}, Case{"GET", "//status", 301}, Case{"GET", "/metrics//", 301},
        Case{"GET", "/status/", 404}, Case{"GET", "/index.html", 404},
        Case{"GET", "/statusx", 404}}) {
    Response answer = HttpRequest(c.method, s->Url(c.path));
    EXPECT_EQ(answer.status, c.status) << c.method << " " << c.path;
    if (c.status == 200) {
      EXPECT_EQ(answer.headers["access-control-allow-methods"], "GET,OPTIONS") << c.path;
    }
  }
  Response page = HttpRequest("GET", s->Url("/"));
  EXPECT_EQ(page.headers["content-type"], "text/html; charset=utf-8");
  EXPECT_THAT(page.body, HasSubstr("<html"));
  EXPECT_EQ(HttpRequest("GET", s->Url("//status")).headers["location"], "/status");
}

TEST_F(StatusViews, MetricsParseAndCarryTheNamedSeries) {
  RecordingServer cip(204);
  Start("http://127.0.0.1:" + std::to_string(cip.Port()) + "/cip");
  EXPECT_EQ(HttpRequest("PUT", s->Url("/devicestatus"), Sample("01-ring-open.json")).status, 200);
  EXPECT_TRUE(cip.WaitForRequests(1));
  // The stand-in has the delivery; the service counts it once it has read the answer.
  ASSERT_TRUE(dml_testing::Eventually(
      [&] { return Status(*s).at("chain").at("deliveries").at("succeeded") == 1; }));

  Response answer = HttpRequest("GET", s->Url("/metrics"));
  ASSERT_EQ(answer.status, 200);
  EXPECT_THAT(answer.headers["content-type"], HasSubstr("text/plain; version=0.0.4"));
  // Every line is a comment (# HELP / # TYPE) or a sample: name, optional labels, a number.
  const std::regex sample(R"(([a-z_]+)(\{[a-z_]+="[^"]*"(,[a-z_]+="[^"]*")*\})? (\S+))");
  std::map<std::string, double> values;  // name with labels -> value
  std::set<std::string> types;
  std::istringstream lines(answer.body);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    if (line.rfind("# TYPE ", 0) == 0) types.insert(line.substr(7));
    if (line[0] == '#') continue;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, sample)) << line;
    values[m[1].str() + m[2].str()] = std::stod(m[4].str());
  }
  EXPECT_THAT(types, ::testing::IsSupersetOf(
                         {"dml_messages_total counter", "dml_cycles_total counter",
                          "dml_deliveries_total counter", "dml_intake_wait_seconds histogram",
                          "dml_cycle_seconds histogram", "dml_translation_seconds histogram",
                          "dml_delivery_seconds histogram", "dml_requests_waiting gauge",
                          "dml_stored_properties gauge", "dml_ring_open gauge",
                          "dml_cpu_load_percent gauge", "dml_build_info gauge"}));
  EXPECT_EQ(values[R"(dml_messages_total{outcome="received"})"], 1);
  EXPECT_EQ(values[R"(dml_messages_total{outcome="decoded"})"], 1);
  EXPECT_EQ(values["dml_cycles_total"], 1);
  EXPECT_EQ(values[R"(dml_deliveries_total{outcome="succeeded"})"], 1);
  EXPECT_EQ(values["dml_cycle_seconds_count"], 1);
  EXPECT_EQ(values[R"(dml_cycle_seconds_bucket{le="+Inf"})"], 1);
  EXPECT_EQ(values["dml_delivery_seconds_count"], 1);
  EXPECT_EQ(values["dml_ring_open"], 1);
  EXPECT_EQ(values["dml_requests_waiting"], 0);
  EXPECT_GT(values["dml_stored_properties"], 100);
  EXPECT_TRUE(values.count("dml_cpu_load_percent"));
}

TEST_F(StatusViews, LocalChecksBesideTheHeartbeat) {
  RecordingServer cip(204);
  Start("http://127.0.0.1:" + std::to_string(cip.Port()) + "/cip");
  const std::string path = spool.path() + "/60_device_monitoring_logic_local.txt";
  // Before any message: nothing is known yet.
  EXPECT_THAT(WaitForFileWith(path, "<<<local>>>"),
              HasSubstr("3 Ring - ring status undetermined\n"));

  EXPECT_EQ(HttpRequest("PUT", s->Url("/devicestatus"), Sample("01-ring-open.json")).status, 200);
  EXPECT_TRUE(cip.WaitForRequests(1));
  std::string checks = WaitForFileWith(path, "\"CIP delivery\" delivered=1");
  std::vector<std::string> lines;
  std::istringstream in(checks);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 6u) << checks;
  EXPECT_EQ(lines[0], "<<<local>>>");
  EXPECT_EQ(lines[1], "2 Ring ring_open=1 ring open between COCE_IGES2H2 and COCE_IGES3H2");
  EXPECT_THAT(lines[2],
              ::testing::MatchesRegex(R"(1 "CPU load" load=[0-9.]+;100;300 .*\(alarm\))"));
  EXPECT_THAT(lines[3], ::testing::StartsWith("0 \"Port drops\" total="));
  EXPECT_THAT(lines[3], HasSubstr("|COCE_IGES2M3=14"));
  EXPECT_THAT(lines[4], ::testing::StartsWith("0 \"CRC errors\" total="));
  EXPECT_THAT(lines[5], ::testing::StartsWith("0 \"CIP delivery\" delivered=1|failed=0 "));
  // Written through a hidden temporary file: nothing else is left in the spool directory.
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(spool.path())) {
    names.insert(entry.path().filename().string());
  }
  EXPECT_THAT(names, ::testing::IsSupersetOf({"device_monitoring_logic.txt",
                                              "device_monitoring_logic_stats.txt",
                                              "60_device_monitoring_logic_local.txt"}));
  for (const std::string& name : names) EXPECT_NE(name[0], '.') << name;
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // Port drops grow: WARN on the next write, naming the switch.
  const std::string more =
      R"({"Device":[{"deviceIdentification":"COCE_IGES2M3","deviceIsAvailable":true,)"
      R"("DeviceProperty":[{"propertyName":"PortDrops.1","propertyValue":"101",)"
      R"("propertyIsAvailable":true}]}]})";
  EXPECT_EQ(HttpRequest("PUT", s->Url("/devicestatus"), more).status, 200);
  EXPECT_TRUE(cip.WaitForRequests(2));
  EXPECT_THAT(WaitForFileWith(path, "grew on COCE_IGES2M3"), HasSubstr("1 \"Port drops\" total="));
}

TEST_F(StatusViews, NoViewShowsThePasswordOfTheCipUrl) {
  // Nothing listens there: every delivery fails with an error that names the URL.
  Start("http://user:s3cretPw@127.0.0.1:" + std::to_string(FreePort()) + "/cip");
  EXPECT_EQ(HttpRequest("PUT", s->Url("/devicestatus"), Sample("01-ring-open.json")).status, 200);
  const std::string path = spool.path() + "/60_device_monitoring_logic_local.txt";
  const std::string checks = WaitForFileWith(path, "2 \"CIP delivery\"");
  EXPECT_THAT(checks, HasSubstr("xxxxx"));
  const Response status = HttpRequest("GET", s->Url("/status"));
  EXPECT_THAT(status.body, HasSubstr("\"failing\":true"));
  EXPECT_THAT(status.body, HasSubstr("xxxxx"));
  for (const std::string& view :
       {status.body, HttpRequest("GET", s->Url("/metrics")).body, checks}) {
    EXPECT_THAT(view, Not(HasSubstr("s3cretPw")));
  }
}

// A datagram socket standing in for the service manager's notify socket.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& name) : name_(name) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.data(), name.size());
    if (name[0] == '@') address.sun_path[0] = '\0';
    const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), length), 0);
    timeval timeout{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~NotifySocket() { close(fd_); }
  // The next datagram; empty after 10 s without one.
  std::string Next() {
    char buffer[4096];
    const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
  }

 private:
  std::string name_;
  int fd_ = -1;
};

TEST(Notify, ReadyAfterTheStartLineWatchdogPingsStoppingOnSigterm) {
  TempDir dir;
  for (const std::string& name :
       {dir.path() + "/notify", "@dml-notify-" + std::to_string(getpid())}) {
    NotifySocket manager(name);
    ServiceOptions options;
    options.env.push_back("NOTIFY_SOCKET=" + name);
    options.env.push_back("WATCHDOG_USEC=100000");  // a ping every 50 ms
    auto s = StartService(options);
    EXPECT_EQ(manager.Next(), "READY=1") << name;
    EXPECT_TRUE(s->process->WaitForOutput("Started device_monitoring_logic"));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(manager.Next(), "WATCHDOG=1") << name;
    s->process->Signal(SIGTERM);
    std::string last = manager.Next();
    while (last == "WATCHDOG=1") last = manager.Next();
    EXPECT_EQ(last, "STOPPING=1") << name;
    EXPECT_EQ(s->process->Wait(), 0);
  }
}

TEST(Notify, NoPingsForAnotherProcessOrWithoutAWatchdog) {
  TempDir dir;
  for (const std::vector<std::string>& watchdog :
       {std::vector<std::string>{"WATCHDOG_USEC=100000", "WATCHDOG_PID=1"},
        std::vector<std::string>{}}) {
    const std::string name = dir.path() + "/notify" + std::to_string(watchdog.size());
    NotifySocket manager(name);
    ServiceOptions options;
    options.env.push_back("NOTIFY_SOCKET=" + name);
    options.env.insert(options.env.end(), watchdog.begin(), watchdog.end());
    auto s = StartService(options);
    EXPECT_EQ(manager.Next(), "READY=1");
    EXPECT_TRUE(s->process->WaitForOutput("Started device_monitoring_logic"));
    s->process->Signal(SIGTERM);
    EXPECT_EQ(manager.Next(), "STOPPING=1");  // and no WATCHDOG=1 in between
    EXPECT_EQ(s->process->Wait(), 0);
  }
}

}  // namespace
}  // namespace e2e
