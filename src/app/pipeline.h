#pragma once
#include "app/chain_status.h"
#include "app/cip_client.h"
#include "app/routes.h"
#include "app/security.h"
#include "app/status.h"
#include "config/service_config.h"
#include "rollingstock/rollingstock.h"
#include "support/error.h"

namespace app {

// Builds the processing chain and starts it: the HTTP listener, loader, logic controller, HAL
// message controller and HAL sender, joined by four unbuffered hand-off queues, all of them
// coroutines on one io_context that one thread of its own runs for the life of the process (no
// message crosses a thread on its way through). Every object it creates lives until the process
// ends; nothing is stopped or drained at shutdown. An error when the chain's thread cannot start.
//
// The stages count into chain's chain, whose cycle observer finds the transitions of each cycle
// and whose watchdog probe ticks the chain's loop (the intake counts into it too); the HTTP
// listener serves `views`, which read the chain's store and the same chain. Both outlive the
// chain. Without a train subtype the process ends (fatal "no ZUMI_RSU_VRK_SUBTYPE defined")
// once the listener has started.
// security: the listeners' TLS and access, as LoadSecurity read them at start; cip, when given,
// the CIP client's TLS and token, as LoadCipCredentials read them, which a reload replaces; both
// outlive the chain. The
// listeners register with `listeners` (when given; it outlives the chain) for the reloads of
// their TLS material and tokens.
support::Error StartPipeline(const config::ServiceConfig& config,
                             const rollingstock::Identity& train, const ServiceSecurity& security,
                             ChainStatus& chain, StatusModel& views,
                             const support::Current<hal_generic::Credentials>* cip = nullptr,
                             ServiceListeners* listeners = nullptr);

}  // namespace app
