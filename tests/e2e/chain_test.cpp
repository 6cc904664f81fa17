// The whole chain through the real binary: a message in on /devicestatus, derived values out at
// the CIP communicator stand-in, and the heartbeat in the spool directory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>

#include "harness.h"
#include "service.h"
#include "testing/eventually.h"

namespace e2e {
namespace {

// The order matters: FleetMessage picks switches by index. Entry 0, COCE_IGES2M3, gets the port
// counters; entries 6 and 7, COCE_IGES2H2 and COCE_IGES3H2, report "1" and are the names the first
// test expects in IVG_RingOpened1 and IVG_RingOpened2. Reordering the list changes those expected
// values.
const char* const kRing24[] = {
    "COCE_IGES2M3", "COCE_IGES3M3", "COCE_IGES3M5", "COCE_IGES2M5", "COCE_IGES1M5", "COCE_IGES1H2",
    "COCE_IGES2H2", "COCE_IGES3H2", "COCE_IGES1M6", "COCE_IGES2M6", "COCE_IGES3M6", "COCE_IGES1M4",
    "COCE_IGES2M4", "COCE_IGES3M4", "COCE_IGES3M2", "COCE_IGES2M2", "COCE_IGES1M2", "COCE_IGES1H1",
    "COCE_IGES2H1", "COCE_IGES3H1", "COCE_IGES1M1", "COCE_IGES2M1", "COCE_IGES3M1", "COCE_IGES1M3"};

// Keys are the property names the chain stores, assembly fields the names in the delivered JSON.
// PortDrops, PortCRCAlignment and PortRxTxDrops have no index here because the message brings only
// indexed parts (PortDrops.1 and so on) and the chain totals them. The expected body carries
// 12-character device names in the char8*8 fields, so the declared length does not cut a value.
const char* const kMap = R"(  tcms_cip_zumi_map:
    devices:
      COCE_IVG:
        Ringstatus: {assembly_field: IVG_RingStatus, data_type: unsigned8}
        RingOpened.1: {assembly_field: IVG_RingOpened1, data_type: char8*8}
        RingOpened.2: {assembly_field: IVG_RingOpened2, data_type: char8*8}
        CPULoadAlarm: {assembly_field: IVG_CPULoadAlarm, data_type: bool1}
        CPULoadFault: {assembly_field: IVG_CPULoadFault, data_type: bool1}
        SoftwareVersion: {assembly_field: IVG_SoftwareVersion, data_type: char8*7}
        Hidden: {assembly_field: "", data_type: bool1}
      COCE_IGES2M3:
        PortDrops: {assembly_field: IGES2M3_PortDrops, data_type: unsigned8}
        PortCRCAlignment: {assembly_field: IGES2M3_PortCRCAlignment, data_type: unsigned8}
      COCE_ICES1:
        PortRxTxDrops: {assembly_field: ICES1_PortRxTxDrops, data_type: unsigned8}
)";

// Pastes name and value into the JSON as they are, without escaping: a quote or backslash in a
// value would break the message, while a raw byte such as \xe9 goes through unchanged. The value
// is a JSON string even for numbers and booleans, so typed output has to come from the service.
std::string Property(const std::string& name, const std::string& value) {
  return R"({"propertyName":")" + name + R"(","propertyValue":")" + value +
         R"(","propertyIsAvailable":true,"timeOfMeasurement":"2026-12-15T08:30:00Z"})";
}

// 24 ring switches, positions 6 and 7 report "1"; counters on COCE_IGES2M3 and COCE_ICES1; the
// CPU load of COCE_IVG.
std::string FleetMessage(const std::string& cpu) {
  std::string devices;
  for (int i = 0; i < 24; ++i) {
    std::string props = Property("RingStatus", i == 6 || i == 7 ? "1" : "2");
    // The totals expected from these parts: PortDrops is 3 + 4 + 5 = 12, with the 100 of
    // PortTxDrops.1 left out, and PortCRCAlignment is 2 + 5 = 7. The large 100 makes a wrongly
    // included counter obvious.
    if (i == 0) {
      props += "," + Property("PortRxDrops.1", "3") + "," + Property("PortRxDrops.2", "4") + "," +
               Property("PortDrops.1", "5") + "," + Property("PortTxDrops.1", "100") + "," +
               Property("PortCRCAlignment.1", "2") + "," + Property("PortCRCAlignment.2", "5");
    }
    devices += std::string(i ? "," : "") + R"({"deviceIdentification":")" + kRing24[i] +
               R"(","deviceIsAvailable":true,"DeviceProperty":[)" + props + "]}";
  }
  // For this device PortRxTxDrops is expected as 3 + 4 = 7; the 5 of PortDrops.1 does not count.
  devices +=
      R"(,{"deviceIdentification":"COCE_ICES1","deviceIsAvailable":true,"DeviceProperty":[)" +
      Property("PortRxDrops.1", "3") + "," + Property("PortTxDrops.1", "4") + "," +
      Property("PortDrops.1", "5") + "]}";
  // NotInTheMap is neither mapped nor an input of a calculation, so it is to be discarded with a
  // log line. Hidden is in the map but must not show in the body. SoftwareVersion carries <, > and
  // & to test the escaping.
  devices += R"(,{"deviceIdentification":"COCE_IVG","deviceIsAvailable":true,"DeviceProperty":[)" +
             Property("CPUPercentAverage5Min", cpu) + "," + Property("SoftwareVersion", "v<2>&") +
             "," + Property("Hidden", "true") + "," + Property("NotInTheMap", "x") + "]}";
  return R"({"VRK-Header":{"rollingStockNumber":"2801","timeOfGeneration":"2026-12-15T08:30:00+01:00"},"Device":[)" +
         devices + "]}";
}

TEST(Chain, MessageInDerivedTypedFieldsOut) {
  // Created before the service because its port goes into the URL, and so destroyed after it: the
  // service never outlives its receiver.
  RecordingServer cip(204);
  ServiceOptions options;
  options.cip_url = "http://127.0.0.1:" + std::to_string(cip.Port()) + "/cip/assemblies";
  options.extra_yaml = kMap;
  auto s = StartService(options);
  ASSERT_TRUE(WaitReady(*s)) << s->process->Stderr();

  auto answer = HttpRequest("PUT", s->Url("/devicestatus"), FleetMessage("150"));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "");
  // The 200 only says that the message was taken in; delivery happens later, so the test has to
  // wait for it. The size is then asserted, not just expected, because the lines below index the
  // vector.
  ASSERT_TRUE(cip.WaitForRequests(1)) << s->process->Stdout();
  auto requests = cip.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "PUT");
  EXPECT_EQ(requests[0].path, "/cip/assemblies");
  EXPECT_EQ(requests[0].Header("content-type"), "application/json");
  EXPECT_FALSE(requests[0].HasHeader("expect"));
  EXPECT_EQ(requests[0].body,
            R"({"ICES1_PortRxTxDrops":7,"IGES2M3_PortCRCAlignment":7,"IGES2M3_PortDrops":12,)"
            R"("IVG_CPULoadAlarm":true,"IVG_CPULoadFault":false,)"
            R"("IVG_RingOpened1":"COCE_IGES2H2","IVG_RingOpened2":"COCE_IGES3H2",)"
            R"("IVG_RingStatus":2,"IVG_SoftwareVersion":"v\u003c2\u003e\u0026"})");

  // A second message: one message out per message in, with the new derived values.
  answer = HttpRequest("POST", s->Url("/devicestatus"), FleetMessage("300"));
  EXPECT_EQ(answer.status, 200);
  ASSERT_TRUE(cip.WaitForRequests(2));
  requests = cip.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // Searching for both fields in one piece works because they are neighbours in the sorted body.
  // The load of 300 now sets the fault too.
  EXPECT_NE(requests[1].body.find(R"("IVG_CPULoadAlarm":true,"IVG_CPULoadFault":true)"),
            std::string::npos)
      << requests[1].body;

  // An undecodable body never reaches the chain.
  answer =
      HttpRequest("PUT", s->Url("/devicestatus"), R"({"Device":[{"deviceIdentification":5}]})");
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body, "Error reading request body\n");
  // The chain keeps the order of the messages: the next delivery is that of the next good one.
  EXPECT_EQ(HttpRequest("PUT", s->Url("/devicestatus"), FleetMessage("20")).status, 200);
  ASSERT_TRUE(cip.WaitForRequests(3));
  requests = cip.Requests();
  // Exactly three requests for four messages: had the undecodable one been passed on, it would
  // have taken the third place or made a fourth. Request 3 also has to show the load of 20, with
  // neither alarm nor fault.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_NE(requests[2].body.find(R"("IVG_CPULoadAlarm":false,"IVG_CPULoadFault":false)"),
            std::string::npos)
      << requests[2].body;

  const std::string out = s->process->Stdout();
  EXPECT_NE(out.find("msg=\"discarding property NotInTheMap: no HAL translation available and not "
                     "used in calculations\""),
            std::string::npos);
  // SIGTERM has to lead to an orderly end with exit status 0, not to death by the signal.
  s->process->Signal(SIGTERM);
  EXPECT_EQ(s->process->Wait(), 0);
}

// With debug lines on, every cycle runs from scratch: the second of two equal messages stores,
// and names, every total and every sent field again. Kept (at info), it would store nothing
// again and name no field.
TEST(Chain, WithDebugLinesEveryCycleNamesEveryProperty) {
  RecordingServer cip(204);
  ServiceOptions options;
  options.cip_url = "http://127.0.0.1:" + std::to_string(cip.Port()) + "/cip/assemblies";
  options.extra_yaml = kMap;
  options.default_level = "debug";
  options.stdout_level = "debug";
  auto s = StartService(options);
  ASSERT_TRUE(WaitReady(*s)) << s->process->Stderr();

  std::vector<RecordedRequest> requests;
  // Each message waits for its own delivery before the next is sent, so the two cycles cannot mix
  // and the last copy of the requests holds both bodies.
  for (std::size_t i = 1; i <= 2; ++i) {
    EXPECT_EQ(HttpRequest("PUT", s->Url("/devicestatus"), FleetMessage("150")).status, 200);
    ASSERT_TRUE(cip.WaitForRequests(i));
    requests = cip.Requests();
    ASSERT_EQ(requests.size(), i);
  }
  EXPECT_EQ(requests[1].body, requests[0].body);
  // One line for each stage: storing a total, sending a field, leaving a field out. Each must come
  // twice, once per cycle; the value 12 is the PortDrops sum from FleetMessage.
  for (const char* line :
       {"msg=\"Storing calculated property PortDrops with value 12 for device COCE_IGES2M3\"",
        "msg=\"Assembly field IGES2M3_PortDrops with value 12 will be sent\"",
        "msg=\"property Hidden is excluded from sending\""}) {
    EXPECT_TRUE(s->process->WaitForOutputCount(line, 2)) << line << "\n" << s->process->Stdout();
  }
  s->process->Signal(SIGTERM);
  EXPECT_EQ(s->process->Wait(), 0);
}

// A byte that is not UTF-8 in one value does not lose the message: it is stored as it came and
// the HAL body writes it as U+FFFD.
TEST(Chain, ValueWithBytesThatAreNotUtf8ReachesTheHalLayer) {
  RecordingServer cip(204);
  ServiceOptions options;
  options.cip_url = "http://127.0.0.1:" + std::to_string(cip.Port()) + "/cip";
  options.extra_yaml = kMap;
  auto s = StartService(options);
  ASSERT_TRUE(WaitReady(*s));
  // 0xE9 opens a three-byte sequence in UTF-8, but the closing quote follows it, so the byte is
  // invalid there. The message also has no VRK-Header and is still answered 200.
  const std::string message =
      R"({"Device":[{"deviceIdentification":"COCE_IVG","deviceIsAvailable":true,)"
      R"("DeviceProperty":[)" +
      Property("SoftwareVersion", "caf\xe9") + "]}]}";
  EXPECT_EQ(HttpRequest("PUT", s->Url("/devicestatus"), message).status, 200);
  ASSERT_TRUE(cip.WaitForRequests(1));
  const auto requests = cip.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].body.find(R"("IVG_SoftwareVersion":"caf\ufffd")"), std::string::npos)
      << requests[0].body;
}

TEST(Chain, HalLayerDownDoesNotStopTheChain) {
  ServiceOptions options;
  // No server is started on this port, so each delivery fails while the intake must go on
  // answering 200 and the service must stay ready.
  options.cip_url = "http://127.0.0.1:" + std::to_string(FreePort()) + "/cip";
  options.extra_yaml = kMap;
  auto s = StartService(options);
  ASSERT_TRUE(WaitReady(*s));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(HttpRequest("PUT", s->Url("/devicestatus"), FleetMessage("10")).status, 200);
  }
  EXPECT_TRUE(s->process->WaitForOutput("failed to send content to HAL layer"));
  EXPECT_EQ(HttpRequest("GET", s->Url("/readyz")).status, 200);
}

TEST(Chain, HeartbeatInTheSpoolDirectory) {
  TempDir spool;
  ServiceOptions options;
  options.spool_directory = spool.path();
  auto s = StartService(options);
  ASSERT_TRUE(WaitReady(*s));
  const std::string metrics = spool.path() + "/device_monitoring_logic.txt";
  // The content is read once, straight after the file shows up, so the test also relies on the
  // file appearing under its final name already complete.
  ASSERT_TRUE(dml_testing::Eventually([&] { return std::filesystem::exists(metrics); }));
  const std::string content = ReadFile(metrics);
  // MatchesRegex has to match the entire content, so a further line would fail. Only the form of
  // the timestamp is checked, as its value differs from run to run.
  EXPECT_THAT(content, testing::MatchesRegex("<<<kq_generic_metrics>>>\nDM       multi,timestamp  "
                                             "         Current_DateTime,DateTime            "
                                             "         [0-9]{10}\n"));
  EXPECT_EQ(ReadFile(spool.path() + "/device_monitoring_logic_stats.txt"),
            "<<<stats>>>\nFORMAT=MLF1\n");
  struct stat st {};
  ASSERT_EQ(stat(metrics.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing but the two files and the local checks written after them is left in the directory.
  const std::string local = spool.path() + "/60_device_monitoring_logic_local.txt";
  // Waiting for the file written last makes the count meaningful; counted earlier, the directory
  // could hold two files. The iterator skips "." and "..", so a leftover temporary file would make
  // the count 4.
  ASSERT_TRUE(dml_testing::Eventually([&] { return std::filesystem::exists(local); }));
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(spool.path())) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 3);
}

TEST(Chain, SpoolPathThatIsARegularFileIsReportedAtEveryWrite) {
  TempDir dir;
  const std::string file = dir.path() + "/not-a-directory";
  // The content "x" is a marker: the service must report that it cannot write there and must
  // neither replace nor truncate the file.
  WriteFile(file, "x");
  ServiceOptions options;
  options.spool_directory = file;
  auto s = StartService(options);
  ASSERT_TRUE(s->process->WaitForOutput(
      "msg=\"failed to serialize chainmonitoring data\" error=\"failed to open spool file\""))
      << s->process->Stdout();
  EXPECT_EQ(ReadFile(file), "x");
}

}  // namespace
}  // namespace e2e
