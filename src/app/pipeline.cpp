#include "app/pipeline.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "app/routes.h"
#include "app/transitions.h"
#include "device_status/loader.h"
#include "device_status/message.h"
#include "device_status_store/in_memory_store.h"
#include "hal_generic/hal_controller.h"
#include "hal_generic/interfaces.h"
#include "hal_generic/sender_http.h"
#include "hal_generic/validator.h"
#include "hal_tavo/cip_comm_message_generator.h"
#include "logging/logging.h"
#include "logic_generic/logic_controller.h"
#include "logic_tavo/cpu_load_fault.h"
#include "logic_tavo/port_alignment.h"
#include "logic_tavo/port_drop.h"
#include "logic_tavo/ring_status.h"
#include "rollingstock/rollingstock.h"
#include "support/channel.h"
#include "support/cycle_mode.h"
#include "support/start_thread.h"

namespace app {

namespace {

// The hand-off queues of the chain, each without buffer; they live as long as the process.
struct Channels {
  explicit Channels(boost::asio::io_context& ioc)
      : incomingDeviceStatusChannel(ioc, 0),
        triggerCalculationChannel(ioc, 0),
        calculationsReadyChannel(ioc, 0),
        halSenderChannel(ioc, 0) {}
  support::Channel<device_status::DeviceStatusMessage> incomingDeviceStatusChannel;
  support::Channel<std::string> triggerCalculationChannel;
  support::Channel<std::string> calculationsReadyChannel;
  support::Channel<hal_generic::Message> halSenderChannel;
};

// What the TAVO train type brings to the chain, built once: the translation, the storage
// validator on top of it, the logic instances and the CIP communicator's URL.
struct TrainTypeParts {
  std::shared_ptr<const hal_tavo::CipCommMessageGenerator> messageGenerator;
  std::shared_ptr<const hal_generic::Validator> halValidator;
  std::vector<std::shared_ptr<const logic_generic::LogicInstance>> logicInstances;
  std::string halURL;
};

TrainTypeParts TavoParts(const config::ServiceConfig& config, bool is5Car,
                         support::CycleMode mode) {
  TrainTypeParts parts;
  auto generator =
      hal_tavo::NewCipCommMessageGenerator(config.CipCommunicator.TcmsCipZumiMap, mode);
  parts.halValidator = hal_generic::NewValidator(generator);
  parts.messageGenerator = std::move(generator);
  parts.logicInstances = {logic_tavo::NewRingStatus(is5Car), logic_tavo::NewPortDrop(),
                          std::make_shared<logic_tavo::PortAlignment>(),
                          std::make_shared<logic_tavo::CPULoadFault>()};
  parts.halURL = config.CipCommunicator.CipCommunicatorURL;
  return parts;
}

// What the chain is made of: its one io_context, the four queues, the store, the train type's
// parts, the finder of each cycle's transitions and the loader. Created once and never destroyed:
// nothing is stopped or drained at shutdown, the process just ends.
struct ChainParts {
  boost::asio::io_context ioc{1};
  Channels channels{ioc};
  std::shared_ptr<device_status_store::DeviceStatusStore> store;
  TrainTypeParts tavo;
  std::unique_ptr<TransitionFinder> transitions;
  std::shared_ptr<device_status::GenericLoader> loader;
};

// Starts a stage; one that ends with an exception is logged, the others run on. The stage's
// clock learns that its task has ended.
void Spawn(boost::asio::io_context& ioc, boost::asio::awaitable<void> stage, const char* name,
           watch::StageClock& clock) {
  boost::asio::co_spawn(ioc, std::move(stage), [name, &clock](const std::exception_ptr& failure) {
    clock.Ended();
    if (!failure) return;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      logging::WithError(support::Error(e.what())).Error("{} ended unexpectedly", name);
    } catch (...) {
      logging::WithError(support::Error("unknown exception")).Error("{} ended unexpectedly", name);
    }
  });
}

}  // namespace

support::Error StartPipeline(const config::ServiceConfig& config,
                             const rollingstock::Identity& train, const ServiceSecurity& security,
                             ChainStatus& chainStatus, StatusModel& views,
                             const support::Current<hal_generic::Credentials>* cip,
                             ServiceListeners* listeners) {
  auto* chainParts = new ChainParts();  // kept for the life of the process
  boost::asio::io_context& ioc = chainParts->ioc;
  Channels& channels = chainParts->channels;
  watch::Chain& chain = chainStatus.Chain();

  // The HTTP listener first, so that publishers can connect as early as possible.
  setupHTTPListener(ioc, channels.incomingDeviceStatusChannel, security, chain, &views, listeners);

  // The store, then the train type's parts; they need the subtype for the 5-car test.
  chainParts->store =
      device_status_store::NewDeviceStatusStore(config.DataStore.StaleDataThreshold);
  device_status_store::DeviceStatusStore& store = *chainParts->store;
  if (!train.trainSubType) logging::Fatal("no ZUMI_RSU_VRK_SUBTYPE defined");
  const bool is5Car = rollingstock::IsFiveCarSubType(*train.trainSubType);
  // Debug lines name every property of every cycle, which only a cycle from scratch visits.
  const support::CycleMode mode = logging::Enabled(logging::Level::Debug)
                                      ? support::CycleMode::kFromScratch
                                      : support::CycleMode::kKept;
  chainParts->tavo = TavoParts(config, is5Car, mode);
  const TrainTypeParts& tavo = chainParts->tavo;

  // An absent number stops the start later on.
  views.SetTrain({train.trainType.value_or(""), *train.trainSubType, train.number.value_or("")},
                 is5Car ? logic_tavo::RingGeometry5Car() : logic_tavo::RingGeometryDefault());
  views.Attach(&store);
  chainParts->transitions = std::make_unique<TransitionFinder>(store, chain.history);
  chain.SetCycleObserver([finder = chainParts->transitions.get()] { finder->Check(); });
  chainStatus.SetLoopProbe(
      [&ioc, &chain] { boost::asio::post(ioc, [&chain] { chain.loop.End(); }); });

  chainParts->loader =
      device_status::NewLoader(chainParts->store, channels.incomingDeviceStatusChannel,
                               channels.triggerCalculationChannel, tavo.halValidator, chain);
  Spawn(ioc, chainParts->loader->DeviceStatusLoader(), "device status loader", chain.loader);
  Spawn(ioc,
        logic_generic::LogicController(store, tavo.logicInstances, mode,
                                       channels.triggerCalculationChannel,
                                       channels.calculationsReadyChannel, chain),
        "logic controller", chain.logic);
  Spawn(ioc,
        hal_generic::HalMsgGeneratorController(store, *tavo.messageGenerator,
                                               channels.calculationsReadyChannel,
                                               channels.halSenderChannel, chain),
        "HAL message controller", chain.hal);
  Spawn(ioc,
        hal_generic::SenderHTTP(hal_generic::SenderTarget{tavo.halURL, cip},
                                channels.halSenderChannel, chain),
        "HAL sender", chain.sender);

  // The process never ends the loop.
  return support::StartDetachedThread([&ioc] {
    auto work = boost::asio::make_work_guard(ioc);
    for (;;) {
      try {
        ioc.run();
        return;
      } catch (const std::exception& e) {
        logging::WithError(support::Error(e.what())).Error("processing chain: unexpected error");
      }
    }
  });
}

}  // namespace app
