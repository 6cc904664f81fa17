#pragma once
// The decoded configuration file. Absent keys leave their fields at the zero value.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "chainmonitoring/config.h"
#include "hal_tavo/tcms_map.h"
#include "logging/logging.h"

namespace config {

// TLS on a listener (absent: plain HTTP). File names as written in the file; the files are read
// at start by the trust module.
struct TlsConfig {
  std::string CertificateFile;  // PEM chain, leaf first
  std::string KeyFile;
  std::string KeyPasswordFile;  // optional
  std::string MinVersion;       // "1.2" or "1.3"; empty: "1.2"
  std::string ClientCaFile;     // optional: every client must present a certificate it verifies
  std::string CrlFile;          // optional, needs ClientCaFile
  std::chrono::nanoseconds HandshakeTimeout{0};  // 0: the default (10 s)
};

// Who may use one role's routes: everyone (`open`), or the holders of a grant: a verified client
// certificate with one of ClientNames, or a bearer token from one of TokenFiles.
struct RoleGrants {
  bool Open = false;
  std::vector<std::string> ClientNames;  // exact names, or "*." and one label
  std::vector<std::string> TokenFiles;
};

// The roles a listener serves (absent: every route open). publish: PUT, POST and OPTIONS on
// /devicestatus; read: /status, / and /metrics.
struct AccessConfig {
  std::optional<RoleGrants> Publish;
  std::optional<RoleGrants> Read;
};

// The optional second listener for the operator's views.
struct ViewsConfig {
  int64_t Port = 0;
  std::string Address;  // empty: 127.0.0.1
  std::optional<TlsConfig> Tls;
  std::optional<AccessConfig> Access;
};

struct DeviceStatusServerConfig {
  int64_t Port = 0;  // declared default "5015", applied when 0
  std::string Address;
  // Initialised here so that {port, address} stays a complete initializer of the record.
  std::optional<TlsConfig> Tls{};
  std::optional<AccessConfig> Access{};
  std::optional<ViewsConfig> Views{};
};

struct DataStoreConfig {
  std::chrono::nanoseconds StaleDataThreshold{0};
};

// TLS towards the CIP communicator (required for an https URL, refused for http). File names as
// written in the file; the files are read at start by the trust module.
struct CipTlsConfig {
  std::string CaFile;           // the CAs that may sign the communicator's certificate
  std::string ServerName;       // the name verified and sent as SNI; empty: the URL's host
  std::string CertificateFile;  // optional, with KeyFile: the service's client certificate
  std::string KeyFile;
  std::string KeyPasswordFile;  // optional, needs KeyFile
  std::string MinVersion;       // "1.2" or "1.3"; empty: "1.2"
};

struct CipCommunicatorConfig {
  std::string CipCommunicatorURL;
  hal_tavo::TcmsCipZumiMap TcmsCipZumiMap;
  std::optional<CipTlsConfig> Tls{};
  std::string TokenFile{};  // optional: its first token is sent as a bearer token
};

struct ServiceConfig {
  logging::Config LoggingConfig;
  chainmonitoring::ChainMonitoringConfig ChainMonitoringConfig;
  DeviceStatusServerConfig DeviceStatusServer;
  DataStoreConfig DataStore;
  CipCommunicatorConfig CipCommunicator;
};

}  // namespace config
