#pragma once
// The "/devicestatus" intake: decodes the body and hands the message to the loader. The answer
// (200, empty body) is sent once the loader has taken the message; the request waits for that
// without holding a thread, charged with its decoded message in the server's budget. A message
// the loader's queue refuses (it was closed) is answered 503 "server busy".
// A body that does not decode is answered 500; one beyond DecodeLimits 413; one the budget has
// no room for 503 "server busy".
#include "device_status/decode.h"
#include "device_status/message.h"
#include "http/handler.h"
#include "support/channel.h"
#include "support/error.h"
#include "watch/chain.h"

namespace device_status {

class DeviceStatusHandler {
 public:
  // chain counts every request and its outcome and times its wait for the loader.
  DeviceStatusHandler(support::Channel<DeviceStatusMessage>& deviceStatusChannel,
                      watch::Chain& chain)
      : deviceStatusChannel(&deviceStatusChannel), chain(&chain) {}

  boost::asio::awaitable<http::Response> operator()(http::Request r,
                                                    http::Exchange& exchange) const;

 private:
  support::Channel<DeviceStatusMessage>* deviceStatusChannel;  // the loader's intake
  watch::Chain* chain;  // never null (a pointer, so that the handler can be copied)
};

DeviceStatusHandler NewDeviceStatusHandler(
    support::Channel<DeviceStatusMessage>& deviceStatusChannel, watch::Chain& chain);

// Decodes the request body within DecodeLimits; logs the error when it does not decode or is
// refused as too large.
Decoded unmarshalToJson(const http::Request& r);

}  // namespace device_status
