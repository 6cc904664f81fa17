#include "device_status/handler.h"

#include <utility>

#include "device_status/decode.h"
#include "logging/logging.h"

namespace device_status {

DeviceStatusHandler NewDeviceStatusHandler(
    support::Handoff<DeviceStatusMessage>& deviceStatusChannel) {
  return DeviceStatusHandler(deviceStatusChannel);
}

support::Result<DeviceStatusMessage> unmarshalToJson(const http::Request& r) {
  auto [message, err] = DecodeDeviceStatusMessage(r.body());
  if (err) {
    logging::WithError(err).Error("Failed to decode received device status message");
    return {DeviceStatusMessage(), err};
  }
  return {std::move(message), support::Error()};
}

void DeviceStatusHandler::operator()(http::ResponseWriter& w, const http::Request& r) const {
  logging::Info("Received device status message");
  auto [message, err] = unmarshalToJson(r);
  if (err) {
    w.Header().set(http::beast_http::field::content_type, "text/plain; charset=utf-8");
    w.Header().set("X-Content-Type-Options", "nosniff");
    w.WriteHeader(500);
    w.Write("Error reading request body\n");
    return;
  }
  // 200 with an empty body, sent once the loader has taken the message.
  DeviceStatusChannel->PutAsync(std::move(message), w.Defer());
}

}  // namespace device_status
