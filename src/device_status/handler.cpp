#include "device_status/handler.h"

#include <utility>

#include "device_status/decode.h"
#include "logging/logging.h"

namespace device_status {

DeviceStatusHandler NewDeviceStatusHandler(
    support::Channel<DeviceStatusMessage>& deviceStatusChannel) {
  return DeviceStatusHandler(deviceStatusChannel);
}

Decoded unmarshalToJson(const http::Request& r) {
  Decoded decoded = DecodeBounded(r.body(), DecodeLimits());
  if (decoded.too_large) {
    logging::WithError(decoded.err).Error("Refused device status message: too large");
  } else if (decoded.err) {
    logging::WithError(decoded.err).Error("Failed to decode received device status message");
  }
  return decoded;
}

namespace {

void PlainTextAnswer(http::ResponseWriter& w, unsigned status, std::string_view body) {
  w.Header().set(http::beast_http::field::content_type, "text/plain; charset=utf-8");
  w.Header().set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(body);
}

}  // namespace

void DeviceStatusHandler::operator()(http::ResponseWriter& w, const http::Request& r) const {
  logging::Info("Received device status message");
  Decoded decoded = unmarshalToJson(r);
  if (decoded.too_large) {
    PlainTextAnswer(w, 413, "Device status message too large: " + decoded.err.message() + "\n");
    return;
  }
  if (decoded.err) {
    PlainTextAnswer(w, 500, "Error reading request body\n");
    return;
  }
  // While it waits for the loader, the request holds its decoded message, not its body.
  if (!w.Hold(decoded.bytes)) {
    logging::Error("Refused device status message: server busy");
    w.Busy();
    return;
  }
  // 200 with an empty body, sent once the loader has taken the message. Waiting requests are
  // taken in the order they were offered.
  DeviceStatusChannel->async_send(boost::system::error_code(), std::move(decoded.message),
                                  [answer = w.Defer()](boost::system::error_code ec) {
                                    if (!ec) answer();
                                  });
}

}  // namespace device_status
