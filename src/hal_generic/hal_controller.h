#pragma once
// The HAL message controller task: after every finished calculation run it translates the whole
// store into one message and hands it to the sender.
#include <string>

#include "device_status_store/store.h"
#include "hal_generic/interfaces.h"
#include "support/handoff.h"

namespace hal_generic {

// Loops for the life of the process: takes one trigger from calculationsReadyChannel (its content
// is ignored), translates the store, and puts the message (if any) on halSenderChannel, waiting
// until the sender takes it. Returns only when calculationsReadyChannel is closed.
void HalMsgGeneratorController(const device_status_store::DeviceStatusStore& deviceStatusStore,
                               const MessageGenerator& messageGenerator,
                               support::Handoff<std::string>& calculationsReadyChannel,
                               support::Handoff<Message>& halSenderChannel);

}  // namespace hal_generic
