#pragma once
// The tests' oracle for the device-status decoder: the same rules read off a whole document tree
// (boost::json::value). A tree holds one value per key of an object: a key given twice keeps the
// place of its first time with its last value, which is the rule the decoder follows as the
// events arrive. Errors carry the same texts as the decoder's; the oracle makes them, and folds
// the letters of keys, on its own.
#include <string_view>

#include "device_status/message.h"
#include "support/error.h"

namespace device_status_test {

support::Result<device_status::DeviceStatusMessage> DecodeAsTree(std::string_view body);

}  // namespace device_status_test
