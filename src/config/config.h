#pragma once
// Reading, decoding and checking the configuration file at start-up.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/flags.h"
#include "config/service_config.h"
#include "support/error.h"

namespace config {

// Files larger than this are refused before they are read. A configuration of this service is a
// few kilobytes; the limit keeps the YAML reader's memory bounded (it needs a few hundred bytes
// per node).
inline constexpr std::size_t kMaxConfigFileSize = 1 << 20;

// Reads the whole file at path (the command line's -config, see flags.h). The error names the
// path and the system's reason, e.g. "open /etc/x.yml: no such file or directory".
support::Result<std::string> readConfigFile(const std::string& path);

// Decodes the YAML bytes strictly: a key that names no field (at any depth), a key repeated in
// one mapping and a value that does not fit its field are errors, all reported together in one
// error that names each problem with its line number. An empty document gives a zero record.
support::Result<ServiceConfig> parseConfig(std::string_view bytes);

// Applies the default port and checks that the device status server section is complete. An
// incomplete section logs the missing field and gives the error "Config is incomplete, exiting";
// start-up stops with that text.
support::Error validateConfig(ServiceConfig& config);

// One field of a section record: its record name, its value written as text (integers in
// decimal) and the default the record declares for it, if any.
struct FieldInfo {
  std::string name;
  std::string value;
  std::optional<std::string> declaredDefault;
};

// The fields of the device status server section, in declaration order.
std::vector<FieldInfo> describeFields(const DeviceStatusServerConfig& section);

// The declared default of the named field as an integer. The error "Default field doesn't exist"
// when there is no such field, "Failed to parse default value to int" when the field declares no
// default or one that is not a decimal integer.
support::Result<int64_t> getDefaultIntValue(std::string_view field,
                                            const std::vector<FieldInfo>& fields);
support::Result<int64_t> getDefaultIntValue(std::string_view field,
                                            const DeviceStatusServerConfig& section);

// Record field name -> value as text.
std::map<std::string, std::string> structToMap(const DeviceStatusServerConfig& section);

// Success when no entry is unset (empty or exactly "0"); otherwise logs "Field <name> is missing
// from config and no default is available" for the first unset one and gives the error "Config
// is incomplete, exiting".
support::Error findUnsetFields(const std::map<std::string, std::string>& table);

}  // namespace config
