/*
 * Reads the configuration file into memory under a size cap, and checks and completes the record
 * decoded from it. validateConfig first applies the rules that span several CIP settings, then
 * replaces a zero port by its declared default, and last looks for server fields still unset. The
 * default and that last check both draw on the table built by describeFields, so a new server
 * field takes part in either only once it is listed there.
 */
#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "hal_generic/url.h"
#include "logging/logging.h"
#include "support/decimal.h"

namespace config {

namespace {

// The system's reason for errno, starting in lower case: "no such file or directory".
std::string Reason(int error) {
  // Only the first letter is lowered. The cast to unsigned char is needed because tolower is
  // undefined for negative char values.
  std::string reason = std::system_category().message(error);
  if (!reason.empty()) {
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  }
  return reason;
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int opened) : fd(opened) {}
  ~FileDescriptor() {
    // A failed open is held as a negative number and must not be passed to close.
    if (fd >= 0) ::close(fd);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd; }

 private:
  int fd;
};

// The scheme and user information as the HAL sender reads them (the parser fills both before it
// finds any later fault of the URL, which the sender reports per message).
support::Error ValidateCipCommunicator(const CipCommunicatorConfig& section) {
  const hal_generic::Url url = hal_generic::ParseUrl(section.CipCommunicatorURL).url;
  if (url.scheme == "https" && !section.Tls) {
    return support::Error(
        "cip_communicator_config: an https cip_communicator_url needs cip_communicator_config.tls");
  }
  if (url.scheme != "https" && section.Tls) {
    return support::Error(
        "cip_communicator_config: tls is given but cip_communicator_url is not an https URL");
  }
  if (!section.TokenFile.empty() && url.hasUserInfo) {
    return support::Error(
        "cip_communicator_config: token_file and the user information in cip_communicator_url "
        "would both send the Authorization header; give only one of them");
  }
  return {};
}

}  // namespace

support::Result<std::string> readConfigFile(const std::string& path) {
  // O_NONBLOCK: opening a FIFO without a writer must not hang; only regular files are read.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    return support::Error::Format("open {}: {}", path, Reason(errno));
  }
  struct stat info {};
  // Examines the open descriptor rather than the path, so the checks below concern the same file
  // that is then read, even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &info) != 0) {
    return support::Error::Format("stat {}: {}", path, Reason(errno));
  }
  if (S_ISDIR(info.st_mode)) {
    return support::Error::Format("read {}: {}", path, Reason(EISDIR));
  }
  if (!S_ISREG(info.st_mode)) {
    return support::Error::Format("read {}: not a regular file", path);
  }
  const auto tooLarge = [&path] {
    return support::Error::Format("read {}: file is larger than the limit of {} bytes", path,
                                  kMaxConfigFileSize);
  };
  // The sign is tested before the cast, which would turn a negative size into a huge one. A file
  // of exactly 1048576 bytes still passes.
  if (info.st_size < 0 || static_cast<uint64_t>(info.st_size) > kMaxConfigFileSize) {
    return tooLarge();
  }

  // Read to the end, not just st_size bytes: the file may change while it is read.
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      // A signal arrived before any data was read; nothing is lost by asking again.
      if (errno == EINTR) continue;
      return support::Error::Format("read {}: {}", path, Reason(errno));
    }
    if (n == 0) break;
    // Tested before appending, so bytes stays within the limit even when the file grows after
    // fstat.
    if (bytes.size() + static_cast<std::size_t>(n) > kMaxConfigFileSize) {
      return tooLarge();
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

support::Error validateConfig(ServiceConfig& config) {
  if (support::Error err = ValidateCipCommunicator(config.CipCommunicator); !err.ok()) return err;
  DeviceStatusServerConfig& server = config.DeviceStatusServer;
  // A port that is absent and one written as 0 look the same here; both become 5015.
  if (server.Port == 0) {
    const support::Result<int64_t> port = getDefaultIntValue("Port", server);
    if (!port.ok()) return port.error();
    server.Port = port.value();
  }
  // The map is built after the port was filled in; otherwise its "0" would count as unset.
  return findUnsetFields(structToMap(server));
}

std::vector<FieldInfo> describeFields(const DeviceStatusServerConfig& section) {
  return {
      {"Port", std::to_string(section.Port), "5015"},
      {"Address", section.Address, std::nullopt},
  };
}

support::Result<int64_t> getDefaultIntValue(std::string_view field,
                                            const std::vector<FieldInfo>& fields) {
  for (const FieldInfo& info : fields) {
    // Names are compared exactly, with the record's spelling: "Port", not the file's "port".
    if (info.name != field) continue;
    if (!info.declaredDefault) return support::Error("Failed to parse default value to int");
    const support::Result<int64_t> value = support::ParseInt64(*info.declaredDefault);
    if (!value.ok()) return support::Error("Failed to parse default value to int");
    return value.value();
  }
  return support::Error("Default field doesn't exist");
}

support::Result<int64_t> getDefaultIntValue(std::string_view field,
                                            const DeviceStatusServerConfig& section) {
  return getDefaultIntValue(field, describeFields(section));
}

std::map<std::string, std::string> structToMap(const DeviceStatusServerConfig& section) {
  std::map<std::string, std::string> table;
  for (FieldInfo& info : describeFields(section)) table.emplace(info.name, std::move(info.value));
  return table;
}

support::Error findUnsetFields(const std::map<std::string, std::string>& table) {
  // The map is sorted by name, so with several unset fields the first in alphabetical order is
  // logged, Address before Port.
  for (const auto& [name, value] : table) {
    // Integers arrive as decimal text, which is why "0" stands for an unset number.
    if (value.empty() || value == "0") {
      logging::Error("Field {} is missing from config and no default is available", name);
      return support::Error("Config is incomplete, exiting");
    }
  }
  return {};
}

}  // namespace config
