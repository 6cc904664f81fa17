#include "device_status/handler.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "device_status/decode.h"
#include "logging/logging.h"

namespace device_status {

DeviceStatusHandler NewDeviceStatusHandler(
    support::Channel<DeviceStatusMessage>& deviceStatusChannel, watch::Chain& chain) {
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

http::Response PlainTextAnswer(http::beast_http::status status, std::string_view body) {
  http::Response response;
  response.set(http::beast_http::field::content_type, "text/plain; charset=utf-8");
  response.set("X-Content-Type-Options", "nosniff");
  response.result(status);
  response.body() = body;
  return response;
}

}  // namespace

boost::asio::awaitable<http::Response> DeviceStatusHandler::operator()(
    http::Request r, http::Exchange& exchange) const {
  logging::Info("Received device status message");
  chain->Received();
  Decoded decoded = unmarshalToJson(r);
  if (decoded.too_large) {
    chain->Refused(watch::Refusal::kTooLarge);
    co_return PlainTextAnswer(http::beast_http::status::payload_too_large,
                              "Device status message too large: " + decoded.err.message() + "\n");
  }
  if (!decoded.err.ok()) {
    chain->Refused(watch::Refusal::kBadRequest);
    co_return PlainTextAnswer(http::beast_http::status::internal_server_error,
                              "Error reading request body\n");
  }
  // While it waits for the loader, the request holds its decoded message, not its body.
  chain->Decoded();
  if (!exchange.Hold(decoded.bytes)) {
    chain->Refused(watch::Refusal::kBusy);
    logging::Error("Refused device status message: server busy");
    co_return http::Busy();
  }
  r = http::Request();  // the message has all that the request still needs
  // Answered (200, empty body) once the loader has taken the message; 503 when its queue refuses
  // it (it was closed). Waiting requests are taken in the order they were offered.
  boost::system::error_code ec;
  {
    const watch::IntakeWait wait(*chain);
    co_await deviceStatusChannel->async_send(
        boost::system::error_code(), std::move(decoded.message),
        boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  }
  if (ec) {
    logging::WithError(support::Error(ec.message()))
        .Error("Refused device status message: not taken by the loader");
    co_return http::Busy();
  }
  co_return http::Response();
}

}  // namespace device_status
