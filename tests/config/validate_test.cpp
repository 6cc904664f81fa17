/*
 * Tests the checks made on a parsed config before it is used. validateConfig both changes and
 * judges its argument: it fills in a default port, then returns a status whose message is empty on
 * success. The last two tests cover the field table behind this, where structToMap turns a section
 * into texts by field name and getDefaultIntValue looks up a field's declared default.
 */
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "../support/expect_ok.h"
#include "config/config.h"

namespace config {
namespace {

// The other sections keep their defaults, so a failure comes from the server values or from what
// the test sets afterwards.
ServiceConfig WithServer(int64_t port, std::string address) {
  ServiceConfig config;
  config.DeviceStatusServer.Port = port;
  config.DeviceStatusServer.Address = std::move(address);
  return config;
}

TEST(ValidateConfig, AppliesTheDefaultPortOnlyForZero) {
  // Zero counts as "not given" and becomes 5015. A port of -1 is out of range but passes through
  // unchanged, so success here does not mean that the port is usable.
  const std::vector<std::pair<int64_t, int64_t>> rows = {{0, 5015}, {8080, 8080}, {-1, -1}};
  for (const auto& [port, want] : rows) {
    ServiceConfig config = WithServer(port, "127.0.0.1");
    EXPECT_OK(validateConfig(config));
    EXPECT_EQ(config.DeviceStatusServer.Port, want) << port;
    EXPECT_EQ(config.DeviceStatusServer.Address, "127.0.0.1");
  }
}

// The address is neither parsed nor trimmed: a single blank or "00" is accepted as it stands.
TEST(ValidateConfig, AnyOtherAddressPasses) {
  for (const std::string address : {"x", "00", "0.0.0.0", " ", "false"}) {
    ServiceConfig config = WithServer(1, address);
    EXPECT_OK(validateConfig(config));
    EXPECT_EQ(config.DeviceStatusServer.Address, address);
  }
}

TEST(ValidateConfig, MissingAddressIsAnIncompleteConfig) {
  // The text "0" counts as unset, just like the empty string. Port 0 is no cause of the error, as
  // it has a default to take.
  for (const std::string address : {"", "0"}) {
    ServiceConfig config = WithServer(0, address);
    EXPECT_EQ(validateConfig(config).message(), "Config is incomplete, exiting") << address;
  }
  // An empty file and one without "address" are just as incomplete.
  for (const std::string yaml :
       {"", "device_status_server:\n  port: 1\n", "device_status_server:\n  address: 0\n"}) {
    support::Result<ServiceConfig> config = parseConfig(yaml);
    ASSERT_OK(config);
    EXPECT_EQ(validateConfig(config.value()).message(), "Config is incomplete, exiting") << yaml;
  }
}

// The URL's scheme decides whether tls is needed; a token and user information in the URL cannot
// both be the Authorization header.
TEST(ValidateConfig, CipCommunicatorUrlAndTls) {
  // Each row holds the URL, whether a tls section is present, the token file and the wanted
  // message, where "" means valid. The scheme is compared without regard to case, so "HTTPS" needs
  // tls too.
  const std::vector<std::tuple<std::string, bool, std::string, std::string>> rows = {
      {"http://cip/x", false, "", ""},
      {"https://cip/x", true, "", ""},
      {"HTTPS://cip/x", true, "/t", ""},
      {"http://user:pw@cip/x", false, "", ""},
      {"", false, "", ""},
      {"https://cip/x", false, "",
       "cip_communicator_config: an https cip_communicator_url needs cip_communicator_config.tls"},
      {"http://cip/x", true, "",
       "cip_communicator_config: tls is given but cip_communicator_url is not an https URL"},
      {"https://user:pw@cip/x?a@b", true, "/t",
       "cip_communicator_config: token_file and the user information in cip_communicator_url "
       "would both send the Authorization header; give only one of them"},
  };
  for (const auto& [url, tls, token, want] : rows) {
    ServiceConfig config = WithServer(1, "127.0.0.1");
    config.CipCommunicator.CipCommunicatorURL = url;
    // emplace creates the optional tls section; its presence is what the rows vary.
    if (tls) config.CipCommunicator.Tls.emplace().CaFile = "ca";
    config.CipCommunicator.TokenFile = token;
    EXPECT_EQ(validateConfig(config).message(), want) << url;
  }
  // '@' after the host is not user information.
  ServiceConfig config = WithServer(1, "127.0.0.1");
  config.CipCommunicator.CipCommunicatorURL = "http://cip/x?mail=a@b";
  config.CipCommunicator.TokenFile = "/t";
  EXPECT_OK(validateConfig(config));
}

TEST(ValidateConfig, FieldTable) {
  DeviceStatusServerConfig section;
  section.Port = -7;
  section.Address = "host";
  const std::map<std::string, std::string> want = {{"Address", "host"}, {"Port", "-7"}};
  EXPECT_EQ(structToMap(section), want);
  // The answer is the declared default 5015, not the section's current value -7.
  EXPECT_THAT(getDefaultIntValue("Port", section), support::IsOkAndHolds(5015));
  EXPECT_OK(findUnsetFields(want));
}

TEST(ValidateConfig, DefaultLookupFailures) {
  const DeviceStatusServerConfig section{};
  EXPECT_EQ(getDefaultIntValue("Host", section).error().message(), "Default field doesn't exist");
  EXPECT_EQ(getDefaultIntValue("Address", section).error().message(),
            "Failed to parse default value to int");
  // The whole default text must be a number: "5s" is refused although it starts with a digit.
  const std::vector<FieldInfo> fields = {{"Timeout", "0", "5s"}};
  EXPECT_EQ(getDefaultIntValue("Timeout", fields).error().message(),
            "Failed to parse default value to int");
}

}  // namespace
}  // namespace config
