#pragma once
// The HAL sender task: PUTs every message as one JSON object to the CIP communicator.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "hal_generic/interfaces.h"
#include "support/channel.h"
#include "support/current.h"
#include "trust/tls.h"
#include "watch/chain.h"

namespace hal_generic {

// What the sender reaches the CIP communicator with, read from their files at start and
// replaced whole by a reload.
struct Credentials {
  std::shared_ptr<const trust::ClientTls> tls;  // for an https URL; null for http
  // Sent as "Authorization: Bearer <token>" when not empty (the URL then has no user
  // information).
  std::string bearerToken;
};

// How the sender reaches the CIP communicator.
struct SenderTarget {
  std::string url;  // http, or https with credentials that carry tls
  // Read before every message. When they have been replaced since the last message, the client
  // (and with it the kept connection) is replaced before the message is sent. Null: no TLS and
  // no token. Outlives the sender.
  const support::Current<Credentials>* credentials = nullptr;
};

// Loops for the life of the process: takes the next message from queue and PUTs it to the
// target's URL (user information in it is sent as basic authorization) with "Content-Type:
// application/json" and an overall timeout of 1 second per request, connection set-up and TLS
// handshake included. One HTTP client (and with it one kept-alive connection) serves every
// message; nothing is retried. The next message is taken once the previous one has been
// answered or given up. Returns only when queue is closed.
//
// Runs on the io_context of queue, co_spawned on its executor; the HTTP client uses the same
// executor and never blocks its thread.
//
// chain counts and times every delivery (a message that cannot be sent at all is a
// failed delivery), keeps the last error (with the URL's password masked) and the sender's
// liveness.
boost::asio::awaitable<void> SenderHTTP(SenderTarget target, support::Channel<Message>& queue,
                                        watch::Chain& chain);
boost::asio::awaitable<void> SenderHTTP(std::string url, support::Channel<Message>& queue,
                                        watch::Chain& chain);

}  // namespace hal_generic
