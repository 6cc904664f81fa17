#include "hal_tavo/cip_comm_message_generator.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "../support/cycle_modes.h"
#include "../support/expect_ok.h"
#include "device_status_store/in_memory_store.h"
#include "logging/capture.h"
#include "support/json_writer.h"

namespace hal_tavo {
namespace {

using logging::Level;
using support::TypedValue;

// ---- castValue --------------------------------------------------------------------------------

struct CastCase {
  std::string dataType;
  std::string value;
  TypedValue expected;
  std::string error;  // empty: no error expected
};

void PrintTo(const CastCase& c, std::ostream* os) { *os << c.dataType << " \"" << c.value << "\""; }

class CastValue : public ::testing::TestWithParam<CastCase> {};

TEST_P(CastValue, Converts) {
  const auto& c = GetParam();
  const support::Result<TypedValue> value = castValue(c.dataType, c.value);
  EXPECT_EQ(value.error().message(), c.error) << c.dataType << " " << c.value;
  if (c.error.empty()) {
    EXPECT_THAT(value, support::IsOkAndHolds(c.expected)) << c.dataType << " " << c.value;
  }
}

const std::string kTwenty = "ABCDEFGHIJKLMNOPQRST";

INSTANTIATE_TEST_SUITE_P(
    Table, CastValue,
    ::testing::Values(
        CastCase{"bool1", "1", true, ""}, CastCase{"bool1", "t", true, ""},
        CastCase{"bool1", "T", true, ""}, CastCase{"bool1", "TRUE", true, ""},
        CastCase{"bool1", "true", true, ""}, CastCase{"bool1", "True", true, ""},
        CastCase{"bool1", "0", false, ""}, CastCase{"bool1", "f", false, ""},
        CastCase{"bool1", "F", false, ""}, CastCase{"bool1", "FALSE", false, ""},
        CastCase{"bool1", "false", false, ""}, CastCase{"bool1", "False", false, ""},
        CastCase{"bool1", "yes", false, "parsing \"yes\": invalid syntax"},
        CastCase{"bool1", "TRue", false, "parsing \"TRue\": invalid syntax"},
        CastCase{"bool1", " true", false, "parsing \" true\": invalid syntax"},
        CastCase{"bool1", "2", false, "parsing \"2\": invalid syntax"},
        CastCase{"bool1", "", false, "parsing \"\": invalid syntax"},
        CastCase{"unsigned8", "300", int64_t{255}, ""},
        CastCase{"unsigned8", "255", int64_t{255}, ""},
        CastCase{"unsigned8", "256", int64_t{255}, ""},
        CastCase{"unsigned8", "9223372036854775807", int64_t{255}, ""},
        CastCase{"unsigned8", "007", int64_t{7}, ""}, CastCase{"unsigned8", "+5", int64_t{5}, ""},
        CastCase{"unsigned8", "0", int64_t{0}, ""}, CastCase{"unsigned8", "-1", int64_t{0}, ""},
        CastCase{"unsigned8", "-9223372036854775808", int64_t{0}, ""},
        CastCase{"unsigned8", "5.0", false, "parsing \"5.0\": invalid syntax"},
        CastCase{"unsigned8", " 5", false, "parsing \" 5\": invalid syntax"},
        CastCase{"unsigned8", "0x10", false, "parsing \"0x10\": invalid syntax"},
        CastCase{"unsigned8", "1_000", false, "parsing \"1_000\": invalid syntax"},
        CastCase{"unsigned8", "-", false, "parsing \"-\": invalid syntax"},
        CastCase{"unsigned8", "", false, "parsing \"\": invalid syntax"},
        CastCase{"unsigned8", "12345678901234567890", false,
                 "parsing \"12345678901234567890\": value out of range"},
        CastCase{"char8*8", kTwenty, kTwenty, ""}, CastCase{"char8*7", kTwenty, kTwenty, ""},
        CastCase{"char8*8", "", std::string(), ""},
        CastCase{"char8*7", " a\"<b>\n", std::string(" a\"<b>\n"), ""},
        CastCase{"", "1", false, "unsupported data type"},
        CastCase{"Bool1", "1", false, "unsupported data type"},
        CastCase{"uint8", "1", false, "unsupported data type"},
        CastCase{"char8*6", "x", false, "unsupported data type"}),
    // Readable names that stay the same from build to build: position, data type and value, each
    // with only its letters and digits.
    [](const ::testing::TestParamInfo<CastCase>& info) {
      const auto letters = [](const std::string& text) {
        std::string kept;
        for (const char c : text) {
          if (std::isalnum(static_cast<unsigned char>(c))) kept.push_back(c);
        }
        return kept;
      };
      return std::to_string(info.index) + "_" + letters(info.param.dataType) + "_" +
             letters(info.param.value.substr(0, 20));
    });

// ---- excluded prefixes ------------------------------------------------------------------------

TEST(ExcludedFromSending, MatchesPrefixesExactly) {
  for (const char* name :
       {"PortDrops.", "PortDrops.3", "PortRxDrops.12", "PortTxDrops.1", "PortCRCAlignment.1",
        "CPUPercentAverage5Min", "CPUPercentAverage5MinX", "RingStatus", "RingStatusOpenBetween"}) {
    EXPECT_TRUE(isExcludedFromSending(name)) << name;
  }
  for (const char* name : {"", "PortDrops", "PortCRCAlignment", "Ringstatus", "portdrops.1",
                           "xPortDrops.1", "CPUPercentAverage", "PortRxDrops", "RingStat"}) {
    EXPECT_FALSE(isExcludedFromSending(name)) << name;
  }
}

// ---- TranslateProperty ------------------------------------------------------------------------

TcmsCipZumiMap TestMap() {
  TcmsCipZumiMap map;
  map.Devices["COCE_IVG"] = {
      {"CPULoadFault", {"IVG_CPU_Fault", "bool1"}},
      {"CPUPercentAverage5Min", {"IVG_CPU_Load", "unsigned8"}},  // excluded all the same
      {"Hidden", {"", "bool1"}},
      {"Weird", {"IVG_Weird", "float32"}},
  };
  map.Devices["COCE_IGES2M3"] = {
      {"PortDrops", {"IGES2_Drops", "unsigned8"}}, {"PortCRCAlignment", {"IGES2_CRC", "unsigned8"}},
      {"Ringstatus", {"IGES2_Ring", "char8*7"}},   {"Name", {"IGES2_Name", "char8*8"}},
      {"BadBool", {"IGES2_Flag", "bool1"}},        {"Dup", {"Shared", "bool1"}},
  };
  map.Devices["COCE_ICES1"] = {{"Dup", {"Shared", "bool1"}}};
  return map;
}

struct TranslateCase {
  std::string device;
  std::string property;
  std::string field;
  std::string dataType;
  std::string error;
};

TEST(TranslateProperty, Table) {
  const CipCommMessageGenerator generator(TestMap(), support::CycleMode::kKept);
  const std::vector<TranslateCase> cases = {
      {"COCE_IVG", "CPULoadFault", "IVG_CPU_Fault", "bool1", ""},
      {"COCE_IVG", "Hidden", "", "bool1", ""},
      {"COCE_IVG", "Weird", "IVG_Weird", "float32", ""},
      {"COCE_IGES2M3", "PortDrops", "IGES2_Drops", "unsigned8", ""},
      {"COCE_IGES2M3", "Ringstatus", "IGES2_Ring", "char8*7", ""},
      // Excluded names: empty texts and no error, whatever the map says and for any device.
      {"COCE_IVG", "CPUPercentAverage5Min", "", "", ""},
      {"COCE_IGES2M3", "PortDrops.3", "", "", ""},
      {"UNKNOWN", "RingStatus", "", "", ""},
      {"", "PortCRCAlignment.1", "", "", ""},
      // Lookups are exact and case-sensitive.
      {"COCE_IVG", "cpuloadfault", "", "",
       "no TCMS data found for property cpuloadfault of device COCE_IVG"},
      {"COCE_IVG", "PortDrops", "", "",
       "no TCMS data found for property PortDrops of device COCE_IVG"},
      {"coce_ivg", "CPULoadFault", "", "",
       "no TCMS data found for property CPULoadFault of device coce_ivg"},
      {"UNKNOWN", "X", "", "", "no TCMS data found for property X of device UNKNOWN"},
  };
  for (const auto& c : cases) {
    const auto t = generator.TranslateProperty(c.device, c.property);
    EXPECT_EQ(t.AssemblyField, c.field) << c.device << "/" << c.property;
    EXPECT_EQ(t.DataType, c.dataType) << c.device << "/" << c.property;
    EXPECT_EQ(t.Err.message(), c.error) << c.device << "/" << c.property;
  }
}

// ---- TranslateAndGenerate, in both modes -----------------------------------------------------

std::shared_ptr<device_status_store::InMemoryDeviceStatusStore> NewStore() {
  return device_status_store::NewDeviceStatusStore(std::chrono::seconds(30));
}

// The body of a run, or "<no message>" or the error.
std::string BodyOf(const hal_generic::Generation& generation) {
  if (!generation.message.ok()) return "<" + generation.message.error().message() + ">";
  if (!generation.message.value()) return "<no message>";
  return generation.message.value()->Body();
}

class TranslateAndGenerate : public ::testing::TestWithParam<support::CycleMode> {};
INSTANTIATE_TEST_SUITE_P(BothModes, TranslateAndGenerate, ::testing::ValuesIn(support::kCycleModes),
                         support::CycleModeName);

TEST_P(TranslateAndGenerate, TranslatesWhatTheMapNamesAndLogsTheRest) {
  const CipCommMessageGenerator generator(TestMap(), GetParam());
  auto store = NewStore();
  const std::string name = "<Name & \"twenty\">...";
  struct Row {
    const char* device;
    const char* property;
    std::string value;
    bool online;
  };
  for (const Row& r : std::vector<Row>{
           {"COCE_IVG", "CPULoadFault", "T", false},  // the online flag is not looked at
           {"COCE_IVG", "CPUPercentAverage5Min", "50", true},
           {"COCE_IVG", "Hidden", "1", true},
           {"COCE_IVG", "Weird", "1.5", true},
           {"COCE_IGES2M3", "PortDrops", "300", true},
           {"COCE_IGES2M3", "PortDrops.3", "7", true},
           {"COCE_IGES2M3", "Name", name, true},
           {"COCE_IGES2M3", "BadBool", "yes", true},
           {"COCE_IGES2M3", "Unknown", "x", true},
           {"COCE_IGES2M3", "Dup", "false", true},
           {"COCE_ICES1", "Dup", "0", true},
           {"UNMAPPED", "X", "1", true},
       }) {
    ASSERT_OK(store->SetDeviceProperty(r.device, r.property, r.value, r.online));
  }
  logging::Capture capture;
  auto expectOne = [&](Level level, const std::string& message, const std::string& error) {
    const auto found = capture.Find(message);
    ASSERT_EQ(found.size(), 1u) << message;
    EXPECT_EQ(found[0].level, level) << message;
    EXPECT_EQ(found[0].error, error) << message;
  };

  // A second run with nothing changed gives the same body and logs the error lines again.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    capture.Clear();
    EXPECT_EQ(BodyOf(generator.TranslateAndGenerate(*store)),
              R"({"IGES2_Drops":255,"IGES2_Name":"\u003cName \u0026 \"twenty\"\u003e...",)"
              R"("IVG_CPU_Fault":true,"Shared":false})");
    expectOne(Level::Error, "could not get tcms data for property Unknown",
              "no TCMS data found for property Unknown of device COCE_IGES2M3");
    expectOne(Level::Error, "could not get tcms data for property X",
              "no TCMS data found for property X of device UNMAPPED");
    expectOne(Level::Error, "could not cast value for property Weird", "unsupported data type");
    expectOne(Level::Error, "could not cast value for property BadBool",
              "parsing \"yes\": invalid syntax");
    // The per-property debug lines come only from a run from scratch.
    if (GetParam() != support::CycleMode::kFromScratch) continue;
    expectOne(Level::Debug, "property Hidden is excluded from sending", "");
    expectOne(Level::Debug, "property PortDrops.3 is excluded from sending", "");
    expectOne(Level::Debug, "property CPUPercentAverage5Min is excluded from sending", "");
    expectOne(Level::Debug, "Assembly field IGES2_Drops with value 255 will be sent", "");
    expectOne(Level::Debug, "Assembly field IVG_CPU_Fault with value true will be sent", "");
    expectOne(Level::Debug, "Assembly field IGES2_Name with value " + name + " will be sent", "");
    EXPECT_EQ(capture.Count(Level::Debug, "Assembly field Shared with value false will be sent"),
              2u);
  }

  // Changed values: a value that now casts gives its field and its error line goes; of two
  // entries that name one field, the last in the store's order still gives it, whichever changed.
  ASSERT_OK(store->SetDeviceProperty("COCE_IGES2M3", "BadBool", "true", true));
  ASSERT_OK(store->SetDeviceProperty("COCE_IGES2M3", "PortDrops", "7", true));
  ASSERT_OK(store->SetDeviceProperty("COCE_ICES1", "Dup", "1", true));
  capture.Clear();
  EXPECT_EQ(
      BodyOf(generator.TranslateAndGenerate(*store)),
      R"({"IGES2_Drops":7,"IGES2_Flag":true,"IGES2_Name":"\u003cName \u0026 \"twenty\"\u003e...",)"
      R"("IVG_CPU_Fault":true,"Shared":false})");
  EXPECT_EQ(capture.Count(Level::Error, "could not cast value for property BadBool"), 0u);
  EXPECT_EQ(capture.Count(Level::Error, "could not cast value for property Weird"), 1u);
}

TEST_P(TranslateAndGenerate, EmptyMapStoresOnlyExcludedNamesAndSendsNothing) {
  const CipCommMessageGenerator generator(TcmsCipZumiMap{}, GetParam());
  auto store = NewStore();
  ASSERT_OK(store->SetDeviceProperty("COCE_IGES1", "PortDrops.1", "3", true));
  ASSERT_OK(store->SetDeviceProperty("COCE_IGES1", "PortDrops", "3", true));  // calculated
  logging::Capture capture;

  EXPECT_EQ(BodyOf(generator.TranslateAndGenerate(*store)), "<no message>");
  EXPECT_EQ(capture.Count(Level::Error, "could not get tcms data for property PortDrops"), 1u);
  EXPECT_EQ(capture.Count(Level::Warning, "No properties found, not generating message"), 1u);
}

// With debug logging off the walk passes whole runs of excluded names at once (a kept run always
// does); names right beside those runs must still be visited, and the result must not depend on
// the log level.
TEST_P(TranslateAndGenerate, SameResultWithAndWithoutDebugLogging) {
  TcmsCipZumiMap map;
  map.Devices["SW"] = {{"PortDrops", {"F_Drops", "unsigned8"}},
                       {"PortDrops0", {"F_Drops0", "unsigned8"}},
                       {"PortCRCAlignment", {"F_CRC", "unsigned8"}},
                       {"RingStatut", {"F_Statut", "char8*7"}},
                       {"Q", {"F_Q", "bool1"}},
                       {"PortDrops.1", {"F_Never", "unsigned8"}}};
  auto store = NewStore();
  for (const char* name :
       {"PortDrops", "PortDrops.1", "PortDrops.2", "PortDrops/", "PortDrops0", "PortCRCAlignment.7",
        "PortCRCAlignment", "PortRxDrops.1", "PortTxDrops.1", "RingStatus", "RingStatus.x",
        "RingStatut", "CPUPercentAverage5Min", "CPUPercentAverage5Mio", "Q"}) {
    ASSERT_OK(store->SetDeviceProperty("SW", name, "1", true));
  }
  const std::string expected = R"({"F_CRC":1,"F_Drops":1,"F_Drops0":1,"F_Q":true,"F_Statut":"1"})";
  const std::vector<std::string> expectedErrors = {
      "could not get tcms data for property CPUPercentAverage5Mio",
      "could not get tcms data for property PortDrops/"};

  {
    logging::Capture capture;  // records at every level, so debug logging is on
    const CipCommMessageGenerator generator(map, GetParam());
    EXPECT_EQ(BodyOf(generator.TranslateAndGenerate(*store)), expected);
    std::vector<std::string> errors;
    for (const auto& e : capture.Entries()) {
      if (e.level == Level::Error) errors.push_back(e.message);
    }
    EXPECT_EQ(errors, expectedErrors);
    if (GetParam() == support::CycleMode::kFromScratch) {  // a debug line of every property
      EXPECT_EQ(capture.Count(Level::Debug, "property PortDrops.2 is excluded from sending"), 1u);
    }
  }
  {
    // Debug logging off, as in service; the error lines are read back from a log file.
    const std::string logFile =
        ::testing::TempDir() + "hal_tavo_translate_" + std::to_string(::getpid()) + ".log";
    std::remove(logFile.c_str());
    logging::InitLogger({"info", "panic", {logging::LogFile{logFile, "error", std::nullopt}}});
    ASSERT_FALSE(logging::Enabled(Level::Debug));
    const CipCommMessageGenerator generator(map, GetParam());
    const std::string body = BodyOf(generator.TranslateAndGenerate(*store));
    logging::InitLogger({"info", "panic", {}});  // detaches the file
    EXPECT_EQ(body, expected);
    std::ifstream in(logFile);
    std::vector<std::string> errors;
    for (std::string line; std::getline(in, line);) {
      for (const auto& message : expectedErrors) {
        if (line.find("\"message\":\"" + message + "\"") != std::string::npos) {
          errors.push_back(message);
        }
      }
      EXPECT_NE(line.find("\"level\":\"error\""), std::string::npos) << line;
    }
    EXPECT_EQ(errors, expectedErrors);
    std::remove(logFile.c_str());
  }
}

TEST(GenerateMessage, PassesTheTranslatedPropertiesOn) {
  const CipCommMessageGenerator generator(TcmsCipZumiMap{}, support::CycleMode::kKept);
  logging::Capture capture;
  const hal_generic::TranslatedProperties translated = {{"A", int64_t{-3}}, {"B", true}};
  EXPECT_THAT(generator.GenerateMessage(translated), support::IsOkAndHolds(translated));
  EXPECT_TRUE(capture.Entries().empty());
}

}  // namespace
}  // namespace hal_tavo
