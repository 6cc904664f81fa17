#pragma once
// The configured translation map: device -> property -> (assembly field, data type).
#include <map>
#include <string>

#include "support/bytes.h"

namespace hal_tavo {

struct DeviceProperties {
  std::string AssemblyField;  // empty: store the property, never send it
  std::string DataType;       // bool1, unsigned8, char8*8, char8*7
  friend bool operator==(const DeviceProperties&, const DeviceProperties&) = default;
};

struct TcmsCipZumiMap {
  std::map<std::string, std::map<std::string, DeviceProperties, support::ByteLess>,
           support::ByteLess>
      Devices;
};

}  // namespace hal_tavo
