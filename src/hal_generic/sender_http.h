#pragma once
// The HAL sender task: PUTs every message as one JSON object to the CIP communicator.
#include <string>

#include "hal_generic/interfaces.h"
#include "support/handoff.h"

namespace hal_generic {

// Loops for the life of the process: takes the next message from queue and PUTs it to url (an
// http URL; user information in it is sent as basic authorization) with "Content-Type:
// application/json" and an overall timeout of 1 second per request, connection set-up included.
// One HTTP client (and with it one kept-alive connection) serves every message; nothing is
// retried. Returns only when queue is closed.
void SenderHTTP(std::string url, support::Handoff<Message>& queue);

}  // namespace hal_generic
