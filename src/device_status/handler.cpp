#include "device_status/handler.h"

#include <chrono>
#include <utility>

#include "device_status/decode.h"
#include "logging/logging.h"

namespace device_status {

DeviceStatusHandler NewDeviceStatusHandler(
    support::Channel<DeviceStatusMessage>& deviceStatusChannel, watch::Chain* chain) {
  return DeviceStatusHandler(deviceStatusChannel, chain);
}

Decoded unmarshalToJson(const http::Request& r) {
  Decoded decoded = DecodeBounded(r.body(), DecodeLimits());
  if (decoded.too_large) {
    logging::WithError(decoded.err).Error("Refused device status message: too large");
  } else if (!decoded.err.ok()) {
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
  if (chain != nullptr) chain->Received();
  Decoded decoded = unmarshalToJson(r);
  if (decoded.too_large) {
    if (chain != nullptr) chain->Refused(watch::Refusal::kTooLarge);
    PlainTextAnswer(w, 413, "Device status message too large: " + decoded.err.message() + "\n");
    return;
  }
  if (!decoded.err.ok()) {
    if (chain != nullptr) chain->Refused(watch::Refusal::kBadRequest);
    PlainTextAnswer(w, 500, "Error reading request body\n");
    return;
  }
  // While it waits for the loader, the request holds its decoded message, not its body.
  if (chain != nullptr) chain->Decoded();
  if (!w.Hold(decoded.bytes)) {
    if (chain != nullptr) chain->Refused(watch::Refusal::kBusy);
    logging::Error("Refused device status message: server busy");
    w.Busy();
    return;
  }
  // 200 with an empty body, sent once the loader has taken the message; 503 when the loader's
  // queue refuses it (it was closed). Waiting requests are taken in the order they were offered.
  // The response stays valid as long as the completion that sends it.
  if (chain != nullptr) chain->WaitBegins();
  deviceStatusChannel->async_send(
      boost::system::error_code(), std::move(decoded.message),
      [answer = w.Defer(), &response = w.response(), chain = chain,
       since = std::chrono::steady_clock::now()](boost::system::error_code ec) {
        if (chain != nullptr) chain->WaitEnds(std::chrono::steady_clock::now() - since);
        if (ec) {
          logging::WithError(support::Error(ec.message()))
              .Error("Refused device status message: not taken by the loader");
          http::AnswerBusy(response);
        }
        answer();
      });
}

}  // namespace device_status
