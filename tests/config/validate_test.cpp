#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/expect_ok.h"
#include "config/config.h"

namespace config {
namespace {

ServiceConfig WithServer(int64_t port, std::string address) {
  ServiceConfig config;
  config.DeviceStatusServer.Port = port;
  config.DeviceStatusServer.Address = std::move(address);
  return config;
}

TEST(ValidateConfig, AppliesTheDefaultPortOnlyForZero) {
  const std::vector<std::pair<int64_t, int64_t>> rows = {{0, 5015}, {8080, 8080}, {-1, -1}};
  for (const auto& [port, want] : rows) {
    ServiceConfig config = WithServer(port, "127.0.0.1");
    validateConfig(config);
    EXPECT_EQ(config.DeviceStatusServer.Port, want) << port;
    EXPECT_EQ(config.DeviceStatusServer.Address, "127.0.0.1");
  }
}

TEST(ValidateConfig, AnyOtherAddressPasses) {
  for (const std::string address : {"x", "00", "0.0.0.0", " ", "false"}) {
    ServiceConfig config = WithServer(1, address);
    validateConfig(config);
    EXPECT_EQ(config.DeviceStatusServer.Address, address);
  }
}

TEST(ValidateConfigDeathTest, MissingAddressStopsStartUp) {
  const char* const kExpected =
      "Field Address is missing from config and no default is available(.|\n)*"
      "Config is incomplete, exiting\n$";
  for (const std::string address : {"", "0"}) {
    ServiceConfig config = WithServer(0, address);
    EXPECT_EXIT(validateConfig(config), testing::ExitedWithCode(2), kExpected) << address;
  }
  // An empty file and one without "address" end the same way.
  for (const std::string yaml :
       {"", "device_status_server:\n  port: 1\n", "device_status_server:\n  address: 0\n"}) {
    support::Result<ServiceConfig> config = parseConfig(yaml);
    ASSERT_OK(config);
    EXPECT_EXIT(validateConfig(config.value()), testing::ExitedWithCode(2), kExpected) << yaml;
  }
}

TEST(ValidateConfig, FieldTable) {
  const DeviceStatusServerConfig section{-7, "host"};
  const std::map<std::string, std::string> want = {{"Address", "host"}, {"Port", "-7"}};
  EXPECT_EQ(structToMap(section), want);
  EXPECT_EQ(getDefaultIntValue("Port", section), 5015);
  findUnsetFields(want);  // returns: nothing unset
}

TEST(ValidateConfigDeathTest, DefaultLookupFailures) {
  const DeviceStatusServerConfig section{};
  EXPECT_EXIT(getDefaultIntValue("Host", section), testing::ExitedWithCode(2),
              "^Default field doesn't exist\n$");
  EXPECT_EXIT(getDefaultIntValue("Address", section), testing::ExitedWithCode(2),
              "^Failed to parse default value to int\n$");
  const std::vector<FieldInfo> fields = {{"Timeout", "0", "5s"}};
  EXPECT_EXIT(getDefaultIntValue("Timeout", fields), testing::ExitedWithCode(2),
              "^Failed to parse default value to int\n$");
}

}  // namespace
}  // namespace config
