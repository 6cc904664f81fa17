#include "app/pipeline.h"

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "device_status/loader.h"
#include "device_status/message.h"
#include "device_status_store/in_memory_store.h"
#include "hal_generic/hal_controller.h"
#include "hal_generic/interfaces.h"
#include "hal_generic/sender_http.h"
#include "hal_generic/validator.h"
#include "hal_tavo/cip_comm_message_generator.h"
#include "http/listener.h"
#include "logic_generic/logic_controller.h"
#include "logic_tavo/cpu_load_fault.h"
#include "logic_tavo/port_alignment.h"
#include "logic_tavo/port_drop.h"
#include "logic_tavo/ring_status.h"
#include "rollingstock/rollingstock.h"

namespace app {

namespace {
constexpr const char* kServedTrainType = "TAVO";

// The hand-off queues of the chain; they live as long as the process.
struct Channels {
  support::Handoff<device_status::DeviceStatusMessage> incomingDeviceStatusChannel;
  support::Handoff<std::string> triggerCalculationChannel;
  support::Handoff<std::string> calculationsReadyChannel;
  support::Handoff<hal_generic::Message> halSenderChannel;
};
}  // namespace

void StartPipeline(const config::ServiceConfig& config) {
  // 1. The four queues, each without buffer.
  auto* channels = new Channels();

  // 2. The HTTP listener first, so that publishers can connect as early as possible.
  const int64_t port = config.DeviceStatusServer.Port;
  std::thread([channels, port] {
    http::setupHTTPListener(channels->incomingDeviceStatusChannel, port);
  }).detach();

  // 3. The train type's translation and the storage validator built on it.
  std::shared_ptr<hal_tavo::CipCommMessageGenerator> messageGenerator;
  std::shared_ptr<hal_generic::Validator> halValidator;
  if (rollingstock::GetRollingStockTrainType() == kServedTrainType) {
    messageGenerator = hal_tavo::NewCipCommMessageGenerator(config.CipCommunicator.TcmsCipZumiMap);
    halValidator = hal_generic::NewValidator(messageGenerator);
  }

  // 4. The one store of the process.
  std::shared_ptr<device_status_store::DeviceStatusStore> deviceStatusStore =
      device_status_store::NewDeviceStatusStore(config.DataStore.StaleDataThreshold);

  // 5. The loader.
  auto deviceStatusLoader =
      device_status::NewLoader(deviceStatusStore, channels->incomingDeviceStatusChannel,
                               channels->triggerCalculationChannel, halValidator);
  std::thread([deviceStatusLoader] { deviceStatusLoader->DeviceStatusLoader(); }).detach();

  // 6. The logic instances; the 5-car test reads ZUMI_RSU_VRK_SUBTYPE and ends the process when
  // it is not set.
  std::vector<std::shared_ptr<const logic_generic::LogicInstance>> logicInstances;
  if (rollingstock::GetRollingStockTrainType() == kServedTrainType) {
    logicInstances.push_back(logic_tavo::NewRingStatus(rollingstock::rsuIs5Car()));
    logicInstances.push_back(logic_tavo::NewPortDrop());
    logicInstances.push_back(std::make_shared<logic_tavo::PortAlignment>());
    logicInstances.push_back(std::make_shared<logic_tavo::CPULoadFault>());
  }

  // 7. The logic controller.
  std::thread([deviceStatusStore, logicInstances, channels] {
    logic_generic::LogicController(*deviceStatusStore, logicInstances,
                                   channels->triggerCalculationChannel,
                                   channels->calculationsReadyChannel);
  }).detach();

  // 8. The HAL message controller.
  std::thread([deviceStatusStore, messageGenerator, channels] {
    hal_generic::HalMsgGeneratorController(*deviceStatusStore, *messageGenerator,
                                           channels->calculationsReadyChannel,
                                           channels->halSenderChannel);
  }).detach();

  // 9. The HAL sender.
  std::string halURL;
  if (rollingstock::GetRollingStockTrainType() == kServedTrainType) {
    halURL = config.CipCommunicator.CipCommunicatorURL;
  }
  std::thread([halURL, channels] {
    hal_generic::SenderHTTP(halURL, channels->halSenderChannel);
  }).detach();
}

}  // namespace app
