#pragma once
// The "/devicestatus" intake: decodes the body and hands the message to the loader. The answer
// (200, empty body) is sent once the loader has taken the message; the request waits for that
// without holding a server thread.
#include "device_status/message.h"
#include "http/handler.h"
#include "support/error.h"
#include "support/handoff.h"

namespace device_status {

class DeviceStatusHandler {
 public:
  explicit DeviceStatusHandler(support::Handoff<DeviceStatusMessage>& deviceStatusChannel)
      : DeviceStatusChannel(&deviceStatusChannel) {}

  void operator()(http::ResponseWriter& w, const http::Request& r) const;

  support::Handoff<DeviceStatusMessage>* DeviceStatusChannel;
};

DeviceStatusHandler NewDeviceStatusHandler(
    support::Handoff<DeviceStatusMessage>& deviceStatusChannel);

// Decodes the request body; logs and returns the error when it does not decode.
support::Result<DeviceStatusMessage> unmarshalToJson(const http::Request& r);

}  // namespace device_status
