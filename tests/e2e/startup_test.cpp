// Start-up and shutdown of the real binary: exit statuses, stop texts and signals.
#include <gtest/gtest.h>
#include <signal.h>

#include "harness.h"
#include "service.h"

namespace e2e {
namespace {

TEST(Startup, CommandLineHelpAndErrors) {
  {
    Process p({DML_BINARY, "-h"}, {});
    EXPECT_EQ(p.Wait(), 0);
    EXPECT_NE(p.Stderr().find("Usage of "), std::string::npos);
    EXPECT_NE(p.Stderr().find("  -config string\n    \tpath to the configuration file (default "
                              "\"/etc/zumi/device_monitoring_logic.yml\")\n"),
              std::string::npos)
        << p.Stderr();
  }
  {
    Process p({DML_BINARY, "--nosuchflag"}, {});
    EXPECT_EQ(p.Wait(), 2);
    EXPECT_NE(p.Stderr().find("nosuchflag"), std::string::npos) << p.Stderr();
  }
  {
    Process p({DML_BINARY, "-config"}, {});
    EXPECT_EQ(p.Wait(), 2);
  }
}

TEST(Startup, ConfigurationFailuresStopWithStatus2) {
  TempDir dir;
  WriteFile(dir.path() + "/bad.yml", "logging:\n  defaultlevel: info\n");
  WriteFile(dir.path() + "/noaddress.yml", "device_status_server:\n  port: 5015\n");
  static const char kGarbage[] = "\x00\xff\xfe{[:\n\t- ]]";
  WriteFile(dir.path() + "/garbage.yml", std::string(kGarbage, sizeof kGarbage - 1));
  struct Row {
    std::string file, stop, logged;
  } rows[] = {
      {"/missing.yml", "unable to read configuration file\n", "level=error"},
      {"/bad.yml", "unable to parse configuration file\n", "line 2"},
      {"/garbage.yml", "unable to parse configuration file\n", "level=error"},
      {"/noaddress.yml", "Config is incomplete, exiting\n",
       "msg=\"Field Address is missing from config and no default is available\""},
  };
  for (const auto& row : rows) {
    Process p({DML_BINARY, "-config", dir.path() + row.file}, {"ZUMI_RSU_VRK_TYPE=TAVO"});
    EXPECT_EQ(p.Wait(), 2) << row.file;
    const std::string err = p.Stderr();
    ASSERT_GE(err.size(), row.stop.size()) << row.file;
    EXPECT_EQ(err.substr(err.size() - row.stop.size()), row.stop) << err;
    EXPECT_NE(err.find(row.logged), std::string::npos) << err;
  }
}

TEST(Startup, TrainTypeGate) {
  {
    ServiceOptions options;
    options.env = {"ZUMI_RSU_VRK_SUBTYPE=X", "ZUMI_RSU_NR=1"};
    auto s = StartService(options);
    EXPECT_EQ(s->process->Wait(), 1);
    EXPECT_NE(s->process->Stdout().find("level=fatal msg=\"no ZUMI_RSU_VRK_TYPE defined\""),
              std::string::npos)
        << s->process->Stdout();
  }
  for (const std::string type : {"XYZ", " TAVO", ""}) {
    // The configured port is held by another listener: a service that went on to open it would
    // report the failure, or at least write its start line, before ending.
    RecordingServer occupant;
    ServiceOptions options;
    options.port = occupant.Port();
    options.env = {"ZUMI_RSU_VRK_TYPE=" + type, "ZUMI_RSU_VRK_SUBTYPE=X", "ZUMI_RSU_NR=1"};
    auto s = StartService(options);
    EXPECT_EQ(s->process->Wait(), 0) << type;
    const std::string out = s->process->Stdout();
    EXPECT_NE(out.find("msg=\"This service is not available for traintype " + type + "\"\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(CountOf(out, "\n"), 1u) << "the gate's line is the only one: " << out;
    EXPECT_EQ(s->process->Stderr(), "");
  }
}

TEST(Startup, MissingIdentityAfterTheListenerStarted) {
  {
    ServiceOptions options;
    options.env = {"ZUMI_RSU_VRK_TYPE=TAVO", "ZUMI_RSU_VRK_SUBTYPE=TAVO_8"};
    auto s = StartService(options);
    EXPECT_EQ(s->process->Wait(), 2);
    EXPECT_NE(s->process->Stderr().find("No ZUMI_RSU_NR defined\n"), std::string::npos);
    EXPECT_EQ(s->process->Stdout().find("Started device_monitoring_logic"), std::string::npos);
  }
  {
    ServiceOptions options;
    options.env = {"ZUMI_RSU_VRK_TYPE=TAVO", "ZUMI_RSU_NR=1"};
    auto s = StartService(options);
    EXPECT_EQ(s->process->Wait(), 1);
    EXPECT_NE(s->process->Stdout().find("level=fatal msg=\"no ZUMI_RSU_VRK_SUBTYPE defined\""),
              std::string::npos)
        << s->process->Stdout();
  }
}

TEST(Startup, RunsUntilSignalledAndShutsDownWithStatus0) {
  for (int sig : {SIGTERM, SIGINT}) {
    ServiceOptions options;
    options.env = {"ZUMI_RSU_VRK_TYPE=tavo", "ZUMI_RSU_VRK_SUBTYPE=TAVO_8", "ZUMI_RSU_NR=rs2801"};
    auto s = StartService(options);
    ASSERT_TRUE(
        s->process->WaitForOutput("msg=\"Started device_monitoring_logic on RSU TAVO rs2801\""))
        << s->process->Stdout() << s->process->Stderr();
    EXPECT_TRUE(WaitReady(*s));
    s->process->Signal(sig);
    EXPECT_EQ(s->process->Wait(), 0);
    EXPECT_NE(s->process->Stdout().find("level=info msg=\"Shutting down\""), std::string::npos);
  }
}

TEST(Startup, QuietLevelsHideStartAndShutdownLines) {
  TempDir spool;
  ServiceOptions options;
  options.default_level = "warning";
  options.spool_directory = spool.path();
  auto s = StartService(options);
  ASSERT_TRUE(WaitLive(*s)) << s->process->Stdout() << s->process->Stderr();
  s->process->Signal(SIGTERM);
  EXPECT_EQ(s->process->Wait(), 0);
  EXPECT_EQ(s->process->Stdout(), "");
}

}  // namespace
}  // namespace e2e
