/*
 * Hands YAML texts to parseConfig and compares the decoded ServiceConfig, or the error text with
 * its line numbers. Two helpers split the outcomes: one expects a record, the other an error
 * message. The tables of the security tests hold only the body of a section; further helpers
 * indent it under its key, which shifts its lines by one, and print the decoded fields as one line
 * that a row can state. The tests go from plain values over unknown keys and rules between fields
 * to documents built to exhaust the reader.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "../support/expect_ok.h"
#include "config/config.h"

namespace config {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

// A failed parse is recorded together with the document, and an all-zero record is returned, so
// the caller's checks still run and fail on their own instead of reading a result that is not
// there.
ServiceConfig MustParse(const std::string& yaml) {
  support::Result<ServiceConfig> config = parseConfig(yaml);
  EXPECT_OK(config) << yaml;
  return config.ok() ? std::move(config).value() : ServiceConfig{};
}

std::string ParseError(const std::string& yaml) {
  const support::Result<ServiceConfig> config = parseConfig(yaml);
  // The document goes into the failure message, since a table test calls this for many rows from
  // one place.
  EXPECT_FALSE(config.ok()) << yaml;
  return config.error().message();
}

TEST(ParseConfig, FullExample) {
  const ServiceConfig c = MustParse(R"(# device monitoring logic
logging:
  default_level: info
  stdout_level: warning
  log_files:
    - filename: /var/log/zumi/dml.log
      level_filter: error
      size_limit_in_mb: 10
    - filename: /var/log/zumi/dml_debug.log
chain_monitoring:
  spool_directory: /var/lib/check_mk_agent/spool
  interval_in_sec: 5
device_status_server:
  port: 5015
  address: 0.0.0.0
data_store:
  stale_data_threshold: 1m30s
cip_communicator_config:
  cip_communicator_url: http://127.0.0.1:8080/assemblies
  tcms_cip_zumi_map:
    devices:
      COCE_IVG:
        cpu_load_fault: {assembly_field: IVG_CPU_FAULT, data_type: bool1}
        hostname:
          assembly_field: IVG_NAME
          data_type: char8*8
      SW_1:
        port_drops:
          assembly_field: ""
          data_type: unsigned8
)");
  EXPECT_EQ(c.LoggingConfig.DefaultLevel, "info");
  EXPECT_EQ(c.LoggingConfig.StdoutLevel, "warning");
  // Fatal, because the entries are indexed below.
  ASSERT_EQ(c.LoggingConfig.LogFiles.size(), 2u);
  EXPECT_EQ(c.LoggingConfig.LogFiles[0].Filename, "/var/log/zumi/dml.log");
  EXPECT_EQ(c.LoggingConfig.LogFiles[0].LevelFilter, std::optional<std::string>("error"));
  EXPECT_EQ(c.LoggingConfig.LogFiles[0].SizeLimit, std::optional<int64_t>(10));
  EXPECT_EQ(c.LoggingConfig.LogFiles[1].Filename, "/var/log/zumi/dml_debug.log");
  // The second log file leaves both keys out: they stay unset rather than becoming an empty text
  // or 0.
  EXPECT_EQ(c.LoggingConfig.LogFiles[1].LevelFilter, std::nullopt);
  EXPECT_EQ(c.LoggingConfig.LogFiles[1].SizeLimit, std::nullopt);
  EXPECT_EQ(c.ChainMonitoringConfig.SpoolDirectory, "/var/lib/check_mk_agent/spool");
  EXPECT_EQ(c.ChainMonitoringConfig.Interval, 5);
  EXPECT_EQ(c.DeviceStatusServer.Port, 5015);
  EXPECT_EQ(c.DeviceStatusServer.Address, "0.0.0.0");
  EXPECT_EQ(c.DataStore.StaleDataThreshold, 90s);
  EXPECT_EQ(c.CipCommunicator.CipCommunicatorURL, "http://127.0.0.1:8080/assemblies");
  using P = hal_tavo::DeviceProperties;
  // The type is taken from the field itself, so the whole nested map is compared at once and an
  // extra device or property fails too. The flow and the block form of a property decode alike,
  // and an empty assembly_field is kept as given.
  const decltype(c.CipCommunicator.TcmsCipZumiMap.Devices) want = {
      {"COCE_IVG",
       {{"cpu_load_fault", P{"IVG_CPU_FAULT", "bool1"}}, {"hostname", P{"IVG_NAME", "char8*8"}}}},
      {"SW_1", {{"port_drops", P{"", "unsigned8"}}}},
  };
  EXPECT_EQ(c.CipCommunicator.TcmsCipZumiMap.Devices, want);
}

TEST(ParseConfig, EmptyDocumentsGiveZeroRecord) {
  // Nothing at all, a comment, an explicit null, bare document markers, a lone byte order mark and
  // sections without a value all mean the same: every field checked below keeps its zero value. An
  // empty section is therefore no error here.
  for (const std::string yaml : {"", "# only a comment\n", "~", "---\n...\n", "\xEF\xBB\xBF",
                                 "logging:\nchain_monitoring: ~\ndevice_status_server: null\n"}) {
    const ServiceConfig c = MustParse(yaml);
    EXPECT_EQ(c.LoggingConfig.DefaultLevel, "");
    EXPECT_TRUE(c.LoggingConfig.LogFiles.empty());
    EXPECT_EQ(c.ChainMonitoringConfig.Interval, 0);
    EXPECT_EQ(c.DeviceStatusServer.Port, 0);
    EXPECT_EQ(c.DeviceStatusServer.Address, "");
    EXPECT_EQ(c.DataStore.StaleDataThreshold, 0ns);
    EXPECT_TRUE(c.CipCommunicator.TcmsCipZumiMap.Devices.empty());
  }
}

TEST(ParseConfig, TextTakesAnyScalarAsWritten) {
  // A text field keeps the characters of a plain scalar, so 1.50 does not lose its zero and 0x1F
  // is not converted. A plain null or nothing gives an empty text, while a quoted 'null' is the
  // word itself. The literal block loses its indentation but keeps the final newline.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"0", "0"},
      {"true", "true"},
      {"1.50", "1.50"},
      {"0x1F", "0x1F"},
      {"'quoted'", "quoted"},
      {"\"a\\tb\"", "a\tb"},
      {"~", ""},
      {"", ""},
      {"null", ""},
      {"'null'", "null"},
      {"\"\"", ""},
      {"a b  c", "a b  c"},
      {"|\n    two\n    lines", "two\nlines\n"},
  };
  for (const auto& [value, want] : rows) {
    const ServiceConfig c = MustParse("device_status_server:\n  address: " + value + "\n");
    EXPECT_EQ(c.DeviceStatusServer.Address, want) << value;
  }
}

TEST(ParseConfig, IntegerForms) {
  // Leading zeros do not mean octal (007 is 7), only the 0o prefix does: 0o17 is 8 + 7 = 15.
  // Fractions are cut towards zero, so -5.9 gives -5 and not -6. The two limits must come out
  // exactly, which a detour through double could not give: the largest int64 has no double of its
  // own.
  const std::vector<std::pair<std::string, int64_t>> rows = {
      {"5", 5},
      {"+5", 5},
      {"-5", -5},
      {"007", 7},
      {"0x1F", 31},
      {"0o17", 15},
      {"5.9", 5},
      {"-5.9", -5},
      {"1e3", 1000},
      {"~", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
  };
  for (const auto& [value, want] : rows) {
    const ServiceConfig c = MustParse("chain_monitoring:\n  interval_in_sec: " + value + "\n");
    EXPECT_EQ(c.ChainMonitoringConfig.Interval, want) << value;
  }
}

TEST(ParseConfig, IntegerRejects) {
  // Quoted or tagged text is not a number even when it looks like one. The values one beyond
  // either limit are refused instead of wrapping around, and so is 1e19, as the range ends near
  // 9.22e18. A prefix without digits, the binary form and digit separators do not count as
  // integers either.
  for (const std::string value :
       {"\"5\"", "'5'", "!!str 5", "five", "true", "5s", "[5]", "{a: 5}", "9223372036854775808",
        "-9223372036854775809", "1e19", ".inf", ".nan", "0x", "0b101", "1_000"}) {
    EXPECT_THAT(ParseError("chain_monitoring:\n  interval_in_sec: " + value + "\n"),
                HasSubstr("line 2: cannot unmarshal"))
        << value;
  }
  // One message is compared whole, to fix the heading, the indentation and the way the offending
  // value is quoted.
  EXPECT_EQ(ParseError("device_status_server:\n  port: \"5015\"\n"),
            "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `5015` into int64");
}

TEST(ParseConfig, DurationForms) {
  // A bare number counts nanoseconds and loses its fraction, so 5.9 is 5ns. With a unit, quotes
  // make no difference, and fractions count: 1.5h is 5400s. Zero is the one quoted number that
  // needs no unit.
  const std::vector<std::pair<std::string, std::chrono::nanoseconds>> rows = {
      {"5", 5ns},      {"5.9", 5ns},   {"5s", 5s}, {"\"5s\"", 5s}, {"1m30s", 90s},
      {"1.5h", 5400s}, {"-2ms", -2ms}, {"0", 0ns}, {"\"0\"", 0ns}, {"~", 0ns},
  };
  for (const auto& [value, want] : rows) {
    const ServiceConfig c = MustParse("data_store:\n  stale_data_threshold: " + value + "\n");
    EXPECT_EQ(c.DataStore.StaleDataThreshold, want) << value;
  }
  // A quoted 5 is read as duration text and so lacks its unit, unlike the bare 5 above. The last
  // two are too large: 3000000h is about 1.08e19 nanoseconds, and 64 bits end near 9.22e18.
  for (const std::string value : {"\"5\"", "5x", "true", "[1s]", "1e30", "3000000h"}) {
    EXPECT_THAT(ParseError("data_store:\n  stale_data_threshold: " + value + "\n"),
                HasSubstr("line 2: cannot unmarshal"))
        << value;
  }
  // For text that is no duration the message adds the reason in brackets, again with the value.
  EXPECT_EQ(ParseError("data_store:\n  stale_data_threshold: '5'\n"),
            "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `5` into duration "
            "(missing unit in duration \"5\")");
}

TEST(ParseConfig, OptionalsTellAbsentFromGiven) {
  const ServiceConfig c = MustParse(R"(logging:
  log_files:
    - filename: absent
    - filename: "null"
      level_filter: ~
      size_limit_in_mb: null
    - level_filter: ""
      size_limit_in_mb: 0
    - level_filter: debug
      size_limit_in_mb: 20
    - ~
)");
  const auto& files = c.LoggingConfig.LogFiles;
  // The last item is a bare null and still counts: it becomes an entry with empty fields instead
  // of being dropped.
  ASSERT_EQ(files.size(), 5u);
  EXPECT_EQ(files[0].LevelFilter, std::nullopt);
  EXPECT_EQ(files[0].SizeLimit, std::nullopt);
  EXPECT_EQ(files[1].Filename, "null");
  // An explicit null equals an absent key, so both optionals are unset here.
  EXPECT_EQ(files[1].LevelFilter, std::nullopt);
  EXPECT_EQ(files[1].SizeLimit, std::nullopt);
  // An empty text and a 0 that are written out stay distinguishable from absent ones, so the code
  // that uses the record can treat them differently.
  EXPECT_EQ(files[2].LevelFilter, std::optional<std::string>(""));
  EXPECT_EQ(files[2].SizeLimit, std::optional<int64_t>(0));
  EXPECT_EQ(files[3].LevelFilter, std::optional<std::string>("debug"));
  EXPECT_EQ(files[3].SizeLimit, std::optional<int64_t>(20));
  EXPECT_EQ(files[4].Filename, "");
  EXPECT_EQ(files[4].SizeLimit, std::nullopt);
}

TEST(ParseConfig, NullMapValuesKeepTheirKeys) {
  const ServiceConfig c = MustParse(R"(cip_communicator_config:
  tcms_cip_zumi_map:
    devices:
      EMPTY_DEVICE:
      SW_1:
        link: ~
)");
  const auto& devices = c.CipCommunicator.TcmsCipZumiMap.Devices;
  ASSERT_EQ(devices.size(), 2u);
  // A device without a value is kept with no properties, and a property with a null value is kept
  // with both of its fields empty; the keys must not vanish from the map.
  EXPECT_TRUE(devices.at("EMPTY_DEVICE").empty());
  EXPECT_EQ(devices.at("SW_1").at("link"), hal_tavo::DeviceProperties{});
}

TEST(ParseConfig, StrictKeysAndTypes) {
  // Keys are compared exactly, so "Logging" is unknown. Unknown keys are reported at their own
  // line, at any depth. Duplicates are found by the key's text after its quotes are taken off, so
  // 'logging' repeats logging, and this holds for the free device names as well. Merge keys are
  // refused by name rather than taken for a device called "<<". A value of the wrong shape names
  // the type that was wanted; scalars are quoted in the message, lists and maps are not.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"logging:\n  defaultlevel: info\n",
       "line 2: field defaultlevel not found in type logging::Config"},
      {"loging: {}\n", "line 1: field loging not found in type config::ServiceConfig"},
      {"logging:\n  log_files:\n    - filename: a\n      levelfilter: b\n",
       "line 4: field levelfilter not found in type logging::LogFile"},
      {"cip_communicator_config:\n  tcms_cip_zumi_map:\n    devices:\n      D:\n        P:\n"
       "          assembly_field: X\n          datatype: bool1\n",
       "line 7: field datatype not found in type hal_tavo::DeviceProperties"},
      {"cip_communicator_config:\n  tcms_cip_zumi_map:\n    device: {}\n",
       "line 3: field device not found in type hal_tavo::TcmsCipZumiMap"},
      {"Logging: {}\n", "line 1: field Logging not found in type config::ServiceConfig"},
      {"device_status_server:\n  port: 1\n  port: 2\n",
       "line 3: mapping key \"port\" already defined at line 2"},
      {"logging: {}\n'logging': {}\n", "line 2: mapping key \"logging\" already defined at line 1"},
      {"cip_communicator_config:\n  tcms_cip_zumi_map:\n    devices:\n      D: {}\n      D: {}\n",
       "line 5: mapping key \"D\" already defined at line 4"},
      {"cip_communicator_config:\n  tcms_cip_zumi_map:\n    devices:\n      <<: {}\n",
       "line 4: merge keys (<<) are not supported"},
      {"logging:\n  log_files: {filename: a}\n",
       "line 2: cannot unmarshal !!map into list of logging::LogFile"},
      {"logging:\n  log_files:\n    - just-a-name\n",
       "line 3: cannot unmarshal !!str `just-a-name` into logging::LogFile"},
      {"logging:\n  default_level: [info]\n", "line 2: cannot unmarshal !!seq into string"},
      {"logging: info\n", "line 1: cannot unmarshal !!str `info` into logging::Config"},
      {"device_status_server:\n  [a]: 1\n", "line 2: cannot unmarshal !!seq into string"},
      {"cip_communicator_config:\n  tcms_cip_zumi_map:\n    devices: [a]\n",
       "line 3: cannot unmarshal !!seq into map of devices"},
      {"just text\n", "line 1: cannot unmarshal !!str `just text` into config::ServiceConfig"},
      {"- a\n- b\n", "line 1: cannot unmarshal !!seq into config::ServiceConfig"},
  };
  for (const auto& [yaml, problem] : rows) {
    // The whole text is compared, so a row also fails when a second problem is reported beside the
    // expected one.
    EXPECT_EQ(ParseError(yaml), "yaml: unmarshal errors:\n  " + problem) << yaml;
  }
}

// The device_status_server section with body's lines indented under it; body line n is line n+1.
std::string Server(const std::string& body) {
  std::istringstream lines(body);
  std::string out = "device_status_server:\n";
  // All lines move by the same two spaces, which keeps the nesting within body. A last line
  // without a newline gets one.
  for (std::string line; std::getline(lines, line);) out += "  " + line + "\n";
  return out;
}

// The security fields of a listener on one line, so a table row shows what a section decodes to.
std::string Show(const std::optional<TlsConfig>& tls) {
  if (!tls) return "plain";
  // The fields stand without labels, so an empty one shows only as an extra space: with just a
  // certificate c and a key k the result is "tls[c k", five spaces and "0]". Keep this order in
  // step with the expected texts. The timeout is printed in nanoseconds.
  return fmt::format("tls[{} {} {} {} {} {} {}]", tls->CertificateFile, tls->KeyFile,
                     tls->KeyPasswordFile, tls->MinVersion, tls->ClientCaFile, tls->CrlFile,
                     tls->HandshakeTimeout.count());
}

std::string Show(const std::optional<RoleGrants>& role) {
  if (!role) return "-";
  // An open role is printed without its two lists. Otherwise both appear one after the other with
  // quoted entries, so a role with a token file alone starts with "[]".
  if (role->Open) return "open";
  return fmt::format("{}{}", role->ClientNames, role->TokenFiles);
}

// A missing access section reads "all open", which differs from a section that opens both roles by
// name; the tables need to tell these two apart.
std::string Show(const std::optional<TlsConfig>& tls, const std::optional<AccessConfig>& access) {
  const std::string roles =
      access ? fmt::format("publish={} read={}", Show(access->Publish), Show(access->Read))
             : "all open";
  return Show(tls) + " " + roles;
}

TEST(ParseConfig, ListenerSecurity) {
  // A plain 1.2 and a quoted '1.2' give the same text, so the version does not have to be quoted.
  // The handshake timeout of 2.5s appears as 2500000000. Without an access section nothing is
  // restricted, with or without TLS. Within a role, one of the two lists may be empty or missing
  // as long as the other names something.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"port: 5015\naddress: 0.0.0.0\n", "plain all open"},
      {R"(tls:
  certificate_file: /tls/server.crt
  key_file: /tls/server.key
  key_password_file: /tls/server.pass
  min_version: "1.3"
  client_ca_file: /tls/clients.crt
  crl_file: /tls/clients.crl
  handshake_timeout: 2.5s
)",
       "tls[/tls/server.crt /tls/server.key /tls/server.pass 1.3 /tls/clients.crt /tls/clients.crl "
       "2500000000] all open"},
      {"tls: {certificate_file: c, key_file: k}\n", "tls[c k     0] all open"},
      {"tls: {certificate_file: c, key_file: k, min_version: 1.2}\n", "tls[c k  1.2   0] all open"},
      {"tls: {certificate_file: c, key_file: k, min_version: 1.3}\n", "tls[c k  1.3   0] all open"},
      {"tls: {certificate_file: c, key_file: k, min_version: '1.2'}\n",
       "tls[c k  1.2   0] all open"},
      {"access: {publish: open, read: open}\n", "plain publish=open read=open"},
      {R"(tls: {certificate_file: c, key_file: k, client_ca_file: ca}
access:
  publish:
    client_names: [publisher-ivg.unit.local, "*.diag.unit.local", "*.x"]
    token_files: [/tokens/publish]
  read:
    token_files:
      - /tokens/read
)",
       "tls[c k   ca  0] publish=[\"publisher-ivg.unit.local\", \"*.diag.unit.local\", \"*.x\"]"
       "[\"/tokens/publish\"] read=[][\"/tokens/read\"]"},
      {"access:\n  publish: 'open'\n  read: {client_names: [], token_files: [t]}\n",
       "plain publish=open read=[][\"t\"]"},
  };
  for (const auto& [body, want] : rows) {
    const DeviceStatusServerConfig s = MustParse(Server(body)).DeviceStatusServer;
    EXPECT_EQ(Show(s.Tls, s.Access), want) << body;
    // None of these bodies has a views section, so the second listener must stay unset rather than
    // appear with zero values.
    EXPECT_EQ(s.Views, std::nullopt) << body;
  }

  // The views listener takes the reads; the main one keeps publishing. A clash with the main
  // port compares with the port the main listener really uses (5015 when none is given).
  const std::vector<std::tuple<std::string, int64_t, std::string, std::string, std::string>> views =
      {
          {"access: {publish: open}\nviews:\n  port: 5017\n", 5017, "", "plain all open",
           "plain publish=open read=-"},
          {R"(port: 5017
access: {publish: {token_files: [p]}}
views:
  port: 5015
  address: "::1"
  tls: {certificate_file: vc, key_file: vk, client_ca_file: vca}
  access:
    read: {client_names: [operator.unit.local]}
)",
           5015, "::1", "tls[vc vk   vca  0] publish=- read=[\"operator.unit.local\"][]",
           "plain publish=[][\"p\"] read=-"},
          {"views: {port: 5016, address: 10.0.0.1}\n", 5016, "10.0.0.1", "plain all open",
           "plain all open"},
          {"views: {port: 5016, address: ''}\n", 5016, "", "plain all open", "plain all open"},
      };
  // Each row gives the summaries of both listeners. As soon as the views listener exists, the main
  // one shows no read role ("-") when it has an access section, and the views listener shows no
  // publish role. The second row may use 5015 for the views, because the main listener is moved to
  // 5017 there. An empty address is accepted like a missing one, and two listeners without access
  // sections are both open.
  for (const auto& [body, port, address, viewsWant, mainWant] : views) {
    const DeviceStatusServerConfig s = MustParse(Server(body)).DeviceStatusServer;
    // Fatal, because the optional is dereferenced below.
    ASSERT_TRUE(s.Views.has_value()) << body;
    EXPECT_EQ(s.Views->Port, port) << body;
    EXPECT_EQ(s.Views->Address, address) << body;
    EXPECT_EQ(Show(s.Views->Tls, s.Views->Access), viewsWant) << body;
    EXPECT_EQ(Show(s.Tls, s.Access), mainWant) << body;
  }
}

TEST(ParseConfig, ListenerSecurityProblems) {
  const std::string tlsCa = "tls: {certificate_file: c, key_file: k, client_ca_file: ca}\n";
  const std::vector<std::pair<std::string, std::vector<std::string>>> rows = {
      // TLS: the certificate and its key are required, a present but empty section included.
      {"tls:\n  key_file: k\n", {"line 2: device_status_server.tls: certificate_file is required"}},
      {"tls:\n  certificate_file: \"\"\n",
       {"line 3: device_status_server.tls: certificate_file is required",
        "line 2: device_status_server.tls: key_file is required"}},
      {"tls: ~\n",
       {"line 2: device_status_server.tls: certificate_file is required",
        "line 2: device_status_server.tls: key_file is required"}},
      {"tls:\n  certificate_file: [c]\n  key_file: k\n",
       {"line 3: cannot unmarshal !!seq into string"}},
      {"tls:\n  certificate_file: c\n  key_file: k\n  min_version: 1.20\n",
       {"line 5: device_status_server.tls: min_version must be \"1.2\" or \"1.3\""}},
      {"tls: {certificate_file: c, key_file: k, min_version: 1.0}\n",
       {"line 2: device_status_server.tls: min_version must be \"1.2\" or \"1.3\""}},
      {"tls: {certificate_file: c, key_file: k, min_version: \"TLSv1.3\"}\n",
       {"line 2: device_status_server.tls: min_version must be \"1.2\" or \"1.3\""}},
      {"tls:\n  certificate_file: c\n  key_file: k\n  min_version: [1.2]\n",
       {"line 5: device_status_server.tls: min_version must be \"1.2\" or \"1.3\""}},
      {"tls:\n  certificate_file: c\n  key_file: k\n  crl_file: crl\n",
       {"line 5: device_status_server.tls: crl_file needs client_ca_file"}},
      {"tls:\n  certificate_file: c\n  key_file: k\n  handshake_timeout: 0s\n",
       {"line 5: device_status_server.tls: handshake_timeout must be greater than 0"}},
      {"tls: {certificate_file: c, key_file: k, handshake_timeout: -1s}\n",
       {"line 2: device_status_server.tls: handshake_timeout must be greater than 0"}},
      {"tls: {certificate_file: c, key_file: k, handshake_timeout: 10x}\n",
       {"line 2: cannot unmarshal !!str `10x` into duration (unknown unit \"x\" in duration "
        "\"10x\")"}},
      {"tls: {certificate_file: c, key_file: k, ciphers: x}\n",
       {"line 2: field ciphers not found in type config::TlsConfig"}},

      // Roles.
      {"access:\n  publish: closed\n  read: open\n",
       {"line 3: cannot unmarshal !!str `closed` into role (open, or client_names / token_files)"}},
      {"access:\n  publish: open\n  read:\n",
       {"line 4: cannot unmarshal !!null into role (open, or client_names / token_files)"}},
      {"access: {publish: [open], read: true}\n",
       {"line 2: cannot unmarshal !!seq into role (open, or client_names / token_files)",
        "line 2: cannot unmarshal !!bool `true` into role (open, or client_names / token_files)"}},
      {"access:\n  publish: {}\n  read:\n    client_names: []\n    token_files: ~\n",
       {"line 3: device_status_server.access.publish: grants nobody (give client_names or "
        "token_files, or write open)",
        "line 4: device_status_server.access.read: grants nobody (give client_names or "
        "token_files, or write open)"}},
      {"access:\n  publish: {names: [a]}\n  read: {token_files: t}\n",
       {"line 3: field names not found in type config::RoleGrants",
        "line 4: cannot unmarshal !!str `t` into list of string"}},
      {"access:\n  publish: {token_files: [t, \"\"]}\n  read: open\n",
       {"line 3: device_status_server.access.publish: token_files holds an empty name"}},
      {tlsCa + R"(access:
  read: open
  publish:
    client_names:
      - good.unit.local
      - ""
      - "*"
      - a*.x
      - x.*.y
      - "*."
      - "*..x"
      - "*.*.x"
)",
       {"line 8: device_status_server.access.publish: client name \"\" is empty",
        "line 9: device_status_server.access.publish: client name \"*\" may hold * only as a "
        "leading \"*.\" and one more label",
        "line 10: device_status_server.access.publish: client name \"a*.x\" may hold * only as a "
        "leading \"*.\" and one more label",
        "line 11: device_status_server.access.publish: client name \"x.*.y\" may hold * only as a "
        "leading \"*.\" and one more label",
        "line 12: device_status_server.access.publish: client name \"*.\" may hold * only as a "
        "leading \"*.\" and one more label",
        "line 13: device_status_server.access.publish: client name \"*..x\" may hold * only as a "
        "leading \"*.\" and one more label",
        "line 14: device_status_server.access.publish: client name \"*.*.x\" may hold * only as a "
        "leading \"*.\" and one more label"}},

      // Client names come only from certificates the listener's client CA verified.
      {"access:\n  publish: open\n  read: {client_names: [a]}\n",
       {"line 4: device_status_server.access.read: client_names need "
        "device_status_server.tls.client_ca_file"}},
      {"tls: {certificate_file: c, key_file: k}\naccess:\n  publish: {client_names: [a]}\n"
       "  read: open\n",
       {"line 4: device_status_server.access.publish: client_names need "
        "device_status_server.tls.client_ca_file"}},
      {tlsCa + "access: {publish: open}\nviews:\n  port: 5017\n  access:\n"
               "    read: {client_names: [a]}\n",
       {"line 7: device_status_server.views.access.read: client_names need "
        "device_status_server.views.tls.client_ca_file"}},

      // Every role the listener serves is given, and only those.
      {"access:\n  publish: open\n", {"line 2: device_status_server.access: read is required"}},
      {"access: ~\n",
       {"line 2: device_status_server.access: publish is required",
        "line 2: device_status_server.access: read is required"}},
      {"access:\n  publish: open\n  read: open\nviews: {port: 5017}\n",
       {"line 4: device_status_server.access: read is served by the views listener"}},
      {"access: {read: open}\nviews: {port: 5017}\n",
       {"line 2: device_status_server.access: publish is required",
        "line 2: device_status_server.access: read is served by the views listener"}},
      {"views:\n  port: 5017\n  access:\n    publish: open\n    read: open\n",
       {"line 5: device_status_server.views.access: publish is served by the main listener"}},
      {"views:\n  port: 5017\n  access: {}\n",
       {"line 4: device_status_server.views.access: read is required"}},

      // The views listener.
      {"views:\n  address: 127.0.0.1\n", {"line 2: device_status_server.views: port is required"}},
      {"views: ~\n", {"line 2: device_status_server.views: port is required"}},
      {"views:\n  port: 0\n", {"line 3: device_status_server.views: port 0 is outside 1-65535"}},
      {"views:\n  port: 65536\n",
       {"line 3: device_status_server.views: port 65536 is outside 1-65535"}},
      {"views:\n  port: \"5017\"\n", {"line 3: cannot unmarshal !!str `5017` into int64"}},
      {"views:\n  port: 5015\n",
       {"line 3: device_status_server.views: port 5015 is also the main listener's port"}},
      {"port: 6000\nviews:\n  port: 6000\n",
       {"line 4: device_status_server.views: port 6000 is also the main listener's port"}},
      {"views:\n  port: 5017\n  address: localhost\n",
       {"line 4: device_status_server.views: address \"localhost\" is not an IP address"}},
      {"views: {port: 5017, address: \"127.0.0.1:80\"}\n",
       {"line 2: device_status_server.views: address \"127.0.0.1:80\" is not an IP address"}},
      {"views: {port: 5017, tls: {key_file: k}}\n",
       {"line 2: device_status_server.views.tls: certificate_file is required"}},
      {"views: {port: 5017, publish_port: 5018}\n",
       {"line 2: field publish_port not found in type config::ViewsConfig"}},
  };
  for (const auto& [body, problems] : rows) {
    // Joined in the given order and compared whole: missing, additional and reordered problems all
    // fail the row.
    EXPECT_EQ(ParseError(Server(body)),
              fmt::format("yaml: unmarshal errors:\n  {}", fmt::join(problems, "\n  ")))
        << body;
  }
}

// The cip_communicator_config section with body's lines indented under it; body line n is line
// n+1.
std::string Cip(const std::string& body) {
  std::istringstream lines(body);
  std::string out = "cip_communicator_config:\n";
  // Same shift as for the server section, so the two tables count their lines in the same way.
  for (std::string line; std::getline(lines, line);) out += "  " + line + "\n";
  return out;
}

std::string Show(const CipCommunicatorConfig& cip) {
  // Empty fields show as extra spaces again: a section with only a CA file gives "tls[ca", five
  // spaces and "]".
  const std::string tls =
      cip.Tls ? fmt::format("tls[{} {} {} {} {} {}]", cip.Tls->CaFile, cip.Tls->ServerName,
                            cip.Tls->CertificateFile, cip.Tls->KeyFile, cip.Tls->KeyPasswordFile,
                            cip.Tls->MinVersion)
              : "plain";
  // The token file is printed with or without TLS, as it is a key of the outer section and not of
  // tls.
  return tls + " token=" + cip.TokenFile;
}

TEST(ParseConfig, CipCommunicatorTls) {
  // Within tls only the CA file has to be given; the client certificate, its key, the server name
  // and the version can all be left out. As for the listener, the version may be written with or
  // without quotes.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"cip_communicator_url: http://cip\n", "plain token="},
      {R"(cip_communicator_url: https://cip.unit.local:8443/cip/assemblies
tls:
  ca_file: /tls/cip-ca.crt
  server_name: cip.unit.local
  certificate_file: /tls/client.crt
  key_file: /tls/client.key
  key_password_file: /tls/client.pass
  min_version: "1.3"
token_file: /tokens/cip
)",
       "tls[/tls/cip-ca.crt cip.unit.local /tls/client.crt /tls/client.key /tls/client.pass 1.3] "
       "token=/tokens/cip"},
      {"tls: {ca_file: ca}\n", "tls[ca     ] token="},
      {"tls: {ca_file: ca, min_version: 1.2}\n", "tls[ca     1.2] token="},
      {"tls: {ca_file: ca, min_version: '1.3'}\n", "tls[ca     1.3] token="},
  };
  for (const auto& [body, want] : rows) {
    EXPECT_EQ(Show(MustParse(Cip(body)).CipCommunicator), want) << body;
  }
}

TEST(ParseConfig, CipCommunicatorTlsProblems) {
  // Keys that need each other are reported at the line of the one that is present: a certificate
  // without a key, a key without a certificate, and a password file without a key. A token_file
  // that is present but empty is an error, while leaving it out is fine, as the table above shows.
  // An attempt to switch off verification is met as an unknown key.
  const std::vector<std::pair<std::string, std::vector<std::string>>> rows = {
      {"tls: ~\n", {"line 2: cip_communicator_config.tls: ca_file is required"}},
      {"tls:\n  ca_file: \"\"\n", {"line 3: cip_communicator_config.tls: ca_file is required"}},
      {"tls:\n  ca_file: ca\n  certificate_file: c\n",
       {"line 4: cip_communicator_config.tls: certificate_file needs key_file"}},
      {"tls:\n  ca_file: ca\n  key_file: k\n",
       {"line 4: cip_communicator_config.tls: key_file needs certificate_file"}},
      {"tls:\n  ca_file: ca\n  key_password_file: p\n",
       {"line 4: cip_communicator_config.tls: key_password_file needs key_file"}},
      {"tls:\n  ca_file: ca\n  min_version: 1.0\n",
       {"line 4: cip_communicator_config.tls: min_version must be \"1.2\" or \"1.3\""}},
      {"tls: {ca_file: ca, verify: false}\n",
       {"line 2: field verify not found in type config::CipTlsConfig"}},
      {"tls: {ca_file: [ca]}\n", {"line 2: cannot unmarshal !!seq into string"}},
      {"token_file: \"\"\n", {"line 2: cip_communicator_config: token_file is empty"}},
      {"token_file: {a: b}\n", {"line 2: cannot unmarshal !!map into string"}},
  };
  for (const auto& [body, problems] : rows) {
    EXPECT_EQ(ParseError(Cip(body)),
              fmt::format("yaml: unmarshal errors:\n  {}", fmt::join(problems, "\n  ")))
        << body;
  }
}

TEST(ParseConfig, ReportsAllProblemsTogetherInDocumentOrder) {
  const std::string yaml = R"(logging:
  defaultlevel: info
  stdout_level: [a]
device_status_server:
  port: "5015"
  address: x
  port: 1
chain_monitoring:
  interval_in_sec: 5
unknown: 1
)";
  EXPECT_EQ(ParseError(yaml),
            "yaml: unmarshal errors:\n"
            "  line 2: field defaultlevel not found in type logging::Config\n"
            "  line 3: cannot unmarshal !!seq into string\n"
            "  line 5: cannot unmarshal !!str `5015` into int64\n"
            "  line 7: mapping key \"port\" already defined at line 5\n"
            "  line 10: field unknown not found in type config::ServiceConfig");
}

TEST(ParseConfig, ReaderErrorsCarryTheirLine) {
  EXPECT_EQ(ParseError("logging:\n  default_level: [info\n"),
            "yaml: line 3: end of sequence flow not found");
  EXPECT_THAT(ParseError("a: b: c\n"), HasSubstr("yaml: line 1: "));
  // The byte C3 opens a two-byte UTF-8 sequence, but 28 is no continuation byte.
  EXPECT_EQ(ParseError("logging:\n  default_level: \"\xC3\x28\"\n"), "yaml: line 2: invalid UTF-8");
  // FF occurs nowhere in UTF-8, so the text fails at its first byte. The literal is split after FE
  // because a directly following "a" would be read as one more hex digit.
  EXPECT_EQ(ParseError("\xFF\xFE"
                       "a\0:\0" +
                       std::string(1, '\0')),
            "yaml: line 1: invalid UTF-8");
}

TEST(ParseConfig, AliasesDecodeLikeTheirAnchors) {
  // An anchor lies inside another one: SW_1 uses its inner mapping twice, and SW_2 repeats the
  // whole device, including the property that is itself an alias.
  const ServiceConfig c = MustParse(R"(cip_communicator_config:
  tcms_cip_zumi_map:
    devices:
      SW_1: &switch
        link: &bool {assembly_field: SW_LINK, data_type: bool1}
        up: *bool
      SW_2: *switch
)");
  const auto& devices = c.CipCommunicator.TcmsCipZumiMap.Devices;
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices.at("SW_2"), devices.at("SW_1"));
  // Reached through two aliases, *switch and then *bool.
  EXPECT_EQ(devices.at("SW_2").at("up"), (hal_tavo::DeviceProperties{"SW_LINK", "bool1"}));
}

// Hostile documents end in an error instead of exhausting time, memory or the stack.
TEST(ParseConfig, HostileDocuments) {
  // Classic exponential aliases, placed at an unknown key and at a text field.
  std::string laughs = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  // Each key from b to i lists the one before it ten times. With ten texts under a, that is 100
  // under b and a thousand million under i, from nine short lines.
  for (char c = 'b'; c <= 'i'; ++c) {
    laughs += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 10; ++i) laughs += std::string(i ? ", *" : "*") + static_cast<char>(c - 1);
    laughs += "]\n";
  }
  // The first key is unknown to the schema and is reported as such, so this document ends in an
  // ordinary error and need not be expanded.
  EXPECT_THAT(ParseError(laughs), HasSubstr("line 1: field a not found"));
  EXPECT_THAT(ParseError("x: &x [a, b]\nlogging: {default_level: *x}\n"),
              HasSubstr("line 1: cannot unmarshal !!seq into string"));

  // Quadratic expansion inside the schema: every device aliases one big property map.
  std::string wide = "cip_communicator_config:\n  tcms_cip_zumi_map:\n    devices:\n      D0: &p\n";
  // One device gets 1500 properties and the loop below lets 1499 more devices alias it: about 2.25
  // million properties from some 3000 lines. The text itself stays far below the size limit, so it
  // is the limit on aliasing that must stop it.
  for (int i = 0; i < 1500; ++i) wide += "        P" + std::to_string(i) + ": &e {data_type: x}\n";
  for (int i = 1; i < 1500; ++i) wide += "      D" + std::to_string(i) + ": *p\n";
  EXPECT_EQ(ParseError(wide), "yaml: document contains excessive aliasing");

  // Balanced brackets, so the syntax is fine and the depth alone is the problem.
  EXPECT_EQ(ParseError(std::string(5000, '[') + std::string(5000, ']')),
            "yaml: line 1: document is nested too deeply");
  std::string block;
  // Depth without any brackets: each line is indented one space more than the last. The spaces add
  // up to about 500000 bytes, which is still under the size limit, so the depth check is the one
  // that answers.
  for (int i = 0; i < 1000; ++i) block += std::string(static_cast<std::size_t>(i), ' ') + "a:\n";
  EXPECT_THAT(ParseError(block), HasSubstr("document is nested too deeply"));

  // One byte over the limit, and nothing but a comment that would otherwise decode to an empty
  // record: the size alone decides.
  EXPECT_EQ(ParseError(std::string(kMaxConfigFileSize + 1, '#')),
            "yaml: document is larger than the limit of 1048576 bytes");
}

TEST(ParseConfig, ManyProblemsAreCapped) {
  std::string yaml;
  for (int i = 0; i < 250; ++i) yaml += fmt::format("k{}: 1\n", i);
  const std::string err = ParseError(yaml);
  EXPECT_THAT(err, HasSubstr("line 100: field k99 not found"));
  // The problem after the hundredth is no longer listed; the last line counts the rest instead,
  // 250 - 100 = 150.
  EXPECT_THAT(err, testing::Not(HasSubstr("k100 ")));
  EXPECT_THAT(err, testing::EndsWith("\n  ... and 150 more"));
}

}  // namespace
}  // namespace config
