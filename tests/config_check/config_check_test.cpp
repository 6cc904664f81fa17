// config_check through the real binary on small files.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// The program; in a cross build through the emulator (DML_EMULATOR).
const std::string kConfigCheck = DML_EMULATOR " " CONFIG_CHECK;

// The exit status of one run and its output, with stdout and stderr merged in the order written.
struct Run {
  int status;
  std::string out;
};

// Writes the yaml to a temporary file, runs the program on it through the shell and removes the
// file. The process id in the name keeps test processes that run at the same time apart. Flags go
// before the path.
Run Check(const std::string& yaml, const std::string& flags = "") {
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("config_check_" + std::to_string(getpid()) + ".yml"))
                               .string();
  // The temporary stream is closed here, before the program starts, so the program sees the
  // complete text.
  std::ofstream(path) << yaml;
  Run run{0, ""};
  FILE* p = popen((kConfigCheck + " " + flags + " " + path + " 2>&1").c_str(), "r");
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) run.out.append(buf, n);
  // The output is read to its end first; closing the pipe earlier could kill the program while it
  // still writes. pclose returns a wait status, from which WEXITSTATUS takes the exit code.
  run.status = WEXITSTATUS(pclose(p));
  std::filesystem::remove(path);
  return run;
}

// Map entries for the 24 switches of the longer ring, three lines each and 72 in all. The switch
// name is part of each assembly field (D2M3, C2M3), so no field is named twice and the entries add
// no findings of their own.
std::string Ring24Entries() {
  const char* ring[] = {"2M3", "3M3", "3M5", "2M5", "1M5", "1H2", "2H2", "3H2",
                        "1M6", "2M6", "3M6", "1M4", "2M4", "3M4", "3M2", "2M2",
                        "1M2", "1H1", "2H1", "3H1", "1M1", "2M1", "3M1", "1M3"};
  std::string out;
  for (const char* s : ring) {
    out += std::string("      COCE_IGES") + s + ":\n        PortDrops: {assembly_field: D" + s +
           ", data_type: unsigned8}\n        PortCRCAlignment: {assembly_field: C" + s +
           ", data_type: unsigned8}\n";
  }
  return out;
}

const std::string kHead =
    "device_status_server:\n  port: 5015\n  address: 0.0.0.0\n"
    "cip_communicator_config:\n  cip_communicator_url: http://127.0.0.1:5016/cip\n"
    "  tcms_cip_zumi_map:\n    devices:\n"
    "      COCE_IVG:\n"
    "        Ringstatus: {assembly_field: R, data_type: unsigned8}\n"
    "        RingOpened.1: {assembly_field: O1, data_type: char8*8}\n"
    "        RingOpened.2: {assembly_field: O2, data_type: char8*8}\n"
    "        CPULoadFault: {assembly_field: F, data_type: bool1}\n"
    "        CPULoadAlarm: {assembly_field: A, data_type: bool1}\n";

TEST(ConfigCheck, CleanFileHasNoFindings) {
  auto run = Check(kHead + Ring24Entries());
  EXPECT_EQ(run.status, 0) << run.out;
}

TEST(ConfigCheck, ListsLikelyMistakesWithLineNumbers) {
  const std::string extra =
      "      COCE_ICES1:\n"                                                 // line 86
      "        PortRxTxDrops: {assembly_field: R, data_type: unsigned8}\n"  // 87: dup of R
      "        PortCRCAlignment: {assembly_field: X, data_type: uint8}\n"   // 88: bad type
      "        PortDrops.1: {assembly_field: Y, data_type: unsigned8}\n";   // 89: excluded
  auto run = Check(kHead + Ring24Entries() + extra);
  EXPECT_EQ(run.status, 1) << run.out;
  // The finding stands at the later of the two entries and points back to the earlier one.
  EXPECT_NE(run.out.find(":87: COCE_ICES1/PortRxTxDrops: assembly field \"R\" is also named by "
                         "COCE_IVG/Ringstatus (line 9)"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find(":88: COCE_ICES1/PortCRCAlignment: data_type \"uint8\""),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find(":89: COCE_ICES1/PortDrops.1: the name begins with \"PortDrops.\""),
            std::string::npos)
      << run.out;
}

TEST(ConfigCheck, MissingCalculatedEntriesAndUnusableAddresses) {
  // The file has no map at all, so the calculated properties of both the IVG and the ring switches
  // are reported as missing.
  auto run = Check(
      "device_status_server:\n  port: -1\n  address: x\n"
      "cip_communicator_config:\n  cip_communicator_url: ftp://host/x\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find(":2: device_status_server.port -1 is outside 1-65535"), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("scheme \"ftp\""), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("calculated property Ringstatus of COCE_IVG has no map entry"),
            std::string::npos);
  EXPECT_NE(run.out.find("calculated property PortDrops of COCE_IGES1M3 has no map entry"),
            std::string::npos);
  // The 5-car ring has 15 switches; COCE_IGES1M5 is only on the 24-switch ring.
  auto five = Check("device_status_server:\n  address: x\n", "-5car");
  // COCE_IGES1M5 would be reported as missing if -5car still checked the 24-switch ring.
  EXPECT_EQ(five.out.find("COCE_IGES1M5"), std::string::npos);
  EXPECT_NE(five.out.find("cip_communicator_url is empty"), std::string::npos);
}

TEST(ConfigCheck, RefusedAndUnreadableFiles) {
  // A file that can be read but not accepted gives status 1, the same as findings do; one that
  // cannot be opened gives 2.
  auto refused = Check("logging:\n  defaultlevel: info\n");
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.out.find("unable to parse configuration file"), std::string::npos);
  FILE* p = popen((kConfigCheck + " /nonexistent/x.yml >/dev/null 2>&1").c_str(), "r");
  EXPECT_EQ(WEXITSTATUS(pclose(p)), 2);
}

// The listeners' files: what start-up refuses, and what deserves a warning, each at the line of
// the server's tls section.
TEST(ConfigCheck, ListenerFilesAsStartUpReadsThem) {
  const std::string pki =
      (std::filesystem::temp_directory_path() / ("config_check_pki_" + std::to_string(getpid())))
          .string();
  // Everything below needs the generated keys and certificates, so the test stops here if the
  // script fails.
  ASSERT_EQ(
      std::system(
          ("bash " DML_SOURCE_DIR "/scripts/make-test-pki.sh " + pki + " >/dev/null").c_str()),
      0);
  // Adds read permission for others to the key's 0600, which gives the 0604 in the message below.
  std::filesystem::permissions(pki + "/server.key", std::filesystem::perms::others_read,
                               std::filesystem::perm_options::add);
  const std::string tls =
      "device_status_server:\n  address: x\n  tls:\n    certificate_file: " + pki + "/server.crt\n";
  auto open = Check(tls + "    key_file: " + pki + "/server.key\n");
  EXPECT_EQ(open.status, 1);
  EXPECT_NE(open.out.find(":3: device_status_server.tls: key_file " + pki +
                          "/server.key: readable by every user (mode 0604)"),
            std::string::npos)
      << open.out;
  EXPECT_NE(open.out.find("unable to load the listeners' TLS and access files"), std::string::npos);

  // A valid key of another certificate: the files load one by one, but the pair does not fit.
  auto stale = Check(tls + "    key_file: " + pki + "/publisher.key\n");
  EXPECT_NE(stale.out.find("does not match certificate_file"), std::string::npos) << stale.out;

  // Uses a second, encrypted key pair, because server.key is still readable by others from the
  // step above and would be refused.
  auto warnings = Check(
      "device_status_server:\n  address: x\n  tls:\n    certificate_file: " + pki +
      "/server-enc.crt\n    key_file: " + pki + "/server-enc.key\n    key_password_file: " + pki +
      "/server-enc.pass\n    client_ca_file: " + pki + "/ca.crt\n    crl_file: " + pki +
      "/expired.crl\n");
  EXPECT_NE(warnings.out.find("expired.crl is past its next update; it still applies"),
            std::string::npos)
      << warnings.out;
  std::filesystem::remove_all(pki);
}

}  // namespace
