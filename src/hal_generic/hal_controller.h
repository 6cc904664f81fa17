#pragma once
// The HAL message controller task: after every finished calculation run it translates the whole
// store into one message and hands it to the sender.
#include <boost/asio/awaitable.hpp>
#include <string>

#include "device_status_store/store.h"
#include "hal_generic/interfaces.h"
#include "support/channel.h"
#include "watch/chain.h"

namespace hal_generic {

// A coroutine on the chain's io_context that loops for the life of the process: takes one trigger
// from calculationsReadyChannel (its content is ignored), translates the store, and puts the
// message (if any) on halSenderChannel, waiting until the sender takes it. Returns only when
// calculationsReadyChannel (or halSenderChannel) is closed. chain times every
// translation and keeps the controller's liveness (the wait for the sender is not its own).
boost::asio::awaitable<void> HalMsgGeneratorController(
    const device_status_store::DeviceStatusStore& deviceStatusStore,
    const MessageGenerator& messageGenerator,
    support::Channel<std::string>& calculationsReadyChannel,
    support::Channel<Message>& halSenderChannel, watch::Chain& chain);

}  // namespace hal_generic
