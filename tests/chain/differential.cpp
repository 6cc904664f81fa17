/*
 * Feeds the same random messages to two complete chains, one that keeps work between cycles and
 * one that computes from scratch, and describes the first difference between them. CompareChains
 * draws a message and passes it to both chains' Step, which stores it, runs the logic instances,
 * generates the HAL message and returns the body, the log lines and the store's content. Each
 * chain's store and generator live on from message to message, so a difference can stem from an
 * earlier one. Both chains must therefore see the same messages in the same order, with the same
 * log threshold.
 */
#include "differential.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <string_view>
#include <utility>

#include "../support/unwatched_chain.h"
#include "device_status/loader.h"
#include "hal_generic/validator.h"
#include "hal_tavo/cip_comm_message_generator.h"
#include "logic_generic/logic_controller.h"
#include "logic_tavo/cpu_load_fault.h"
#include "logic_tavo/port_alignment.h"
#include "logic_tavo/port_drop.h"
#include "logic_tavo/ring_status.h"
#include "support/channel.h"

namespace chain_test {

namespace {

const std::vector<std::string>& Ring() { return logic_tavo::RingGeometryDefault(); }
const std::vector<std::string> kEdges = {"COCE_ICES1", "COCE_ICES2", "COCE_ICES3"};
constexpr std::string_view kComputer = "COCE_IVG";
// Has no entry in DifferentialMap and belongs to neither the ring nor the edges.
constexpr std::string_view kUnknownDevice = "COCE_OTHER";

// Counter values: readable, signed, out of range, unreadable, empty.
const std::vector<std::string_view> kCounterValues = {
    "0",   "1", "7", "255", "-3", "+5", "300", "9223372036854775807", "99999999999999999999",
    "abc", "",  " 5"};
// "2" stands three times among six entries, so it comes up in half of an even pick.
const std::vector<std::string_view> kRingValues = {"1", "2", "2", "2", "3", ""};
// Shared by properties mapped as numbers, booleans and text, so a value that fits one type may not
// fit another: 300 and -7 both lie outside an unsigned 8-bit number.
const std::vector<std::string_view> kStatusValues = {"1",  "0", "true", "false", "T",  "yes",
                                                     "42", "x", "",     "-7",    "300"};

// The list must not be empty, and pick(n) must give an index below n. The result views the text
// itself and not the list, so a braced list of literals may be passed as a temporary.
std::string_view PickOf(const Pick& pick, const std::vector<std::string_view>& values) {
  return values[pick(static_cast<uint32_t>(values.size()))];
}

}  // namespace

// Each chain gets a map of its own from here, with equal content. Beside the ordinary entries it
// holds odd ones: shared fields, an empty field name and properties left out.
hal_tavo::TcmsCipZumiMap DifferentialMap() {
  hal_tavo::TcmsCipZumiMap map;
  for (std::size_t i = 0; i < Ring().size(); ++i) {
    auto& device = map.Devices[Ring()[i]];
    device["PortDrops"] = {Ring()[i] + "_Drops", "unsigned8"};
    // Every third switch leaves its CRC total out of the map: an error line on every run.
    if (i % 3 != 0) device["PortCRCAlignment"] = {Ring()[i] + "_CRC", "unsigned8"};
    device["Temperature"] = {Ring()[i] + "_Temp", "unsigned8"};
  }
  // Two switches give one field; so do two properties of one switch.
  map.Devices["COCE_IGES2M3"]["Status"] = {"Shared_Status", "bool1"};
  map.Devices["COCE_IGES1M3"]["Status"] = {"Shared_Status", "bool1"};
  map.Devices["COCE_IGES3M3"]["Status"] = {"IGES3M3_Status", "bool1"};
  // The same field as Status above but with another type, so which of the two is written shows in
  // the body.
  map.Devices["COCE_IGES3M3"]["StatusCopy"] = {"IGES3M3_Status", "char8*8"};
  map.Devices["COCE_IGES3M5"]["Hidden"] = {"", "bool1"};
  map.Devices["COCE_IGES3M5"]["Float"] = {"IGES3M5_Float", "float32"};
  for (const std::string& edge : kEdges) {
    map.Devices[edge]["PortRxTxDrops"] = {edge + "_Drops", "unsigned8"};
    map.Devices[edge]["PortCRCAlignment"] = {edge + "_CRC", "unsigned8"};
    map.Devices[edge]["Name"] = {edge + "_Name", "char8*8"};
  }
  // No generated message carries the ring or CPU load entries below, so their values have to come
  // from the logic instances. Version is the one property here that a message sets directly.
  auto& computer = map.Devices[std::string(kComputer)];
  computer["Ringstatus"] = {"IVG_RingStatus", "unsigned8"};
  computer["RingOpened.1"] = {"IVG_RingOpened1", "char8*8"};
  computer["CPULoadAlarm"] = {"IVG_CPULoadAlarm", "bool1"};
  computer["CPULoadFault"] = {"IVG_CPULoadFault", "bool1"};
  computer["Version"] = {"IVG_Version", "char8*7"};
  // RingOpened.2 has no entry: an error line on every run.
  return map;
}

// Builds one message from draws alone. Each pick uses up a draw, so adding, removing or moving one
// changes all later messages of a run with the same source.
device_status::DeviceStatusMessage NextMessage(const Pick& pick, bool first) {
  device_status::DeviceStatusMessage message;
  // Counter names are built in a local string that is gone before the message is returned, so the
  // texts are handed to the message to hold.
  auto keep = [&](std::string_view text) { return message.Texts.Keep(text); };
  auto property = [&](std::string_view name, std::string_view value) {
    return device_status::ReceivedDeviceProperty{keep(name), keep(value), pick(8) != 0, {}};
  };
  // Adds none to three counters for ports 1 to 4, for example "PortRxDrops.3". Names are drawn
  // independently, so one device can carry the same counter twice. Edge switches use PortTxDrops
  // where ring switches use PortDrops.
  auto counters = [&](device_status::ReceivedDevice& device, bool edge) {
    const std::vector<std::string_view> bases =
        edge ? std::vector<std::string_view>{"PortRxDrops.", "PortTxDrops.", "PortCRCAlignment."}
             : std::vector<std::string_view>{"PortRxDrops.", "PortDrops.", "PortCRCAlignment."};
    for (uint32_t n = pick(4); n > 0; --n) {
      std::string name = std::string(bases[pick(3)]) + std::to_string(1 + pick(4));
      // Further text before the base counts too.
      if (pick(10) == 0) name = "X" + name;
      // A readable value most of the time, so that totals get written.
      const std::string_view value =
          pick(4) == 0 ? PickOf(pick, kCounterValues) : PickOf(pick, {"1", "2", "3", "10"});
      device.DeviceProperty.push_back(property(name, value));
    }
  };

  // The first message names each ring switch once, as available and with a ring status, so that
  // later messages change a filled store. Those carry one to four devices, and the same device may
  // come up more than once.
  const uint32_t devices = first ? 0 : 1 + pick(4);
  if (first) {
    for (const std::string& name : Ring()) {
      device_status::ReceivedDevice device{{}, keep(name), true};
      device.DeviceProperty.push_back(property("RingStatus", PickOf(pick, kRingValues)));
      counters(device, false);
      message.Device.push_back(std::move(device));
    }
  }
  for (uint32_t d = 0; d < devices; ++d) {
    // Out of ten: five for a ring switch, two for an edge switch, two for the computer and one for
    // the unknown device.
    const uint32_t kind = pick(10);
    device_status::ReceivedDevice device;
    device.DeviceIsAvailable = pick(8) != 0;
    if (kind < 5) {
      const std::string& name = Ring()[pick(static_cast<uint32_t>(Ring().size()))];
      device.DeviceIdentification = keep(name);
      if (pick(2) == 0)
        device.DeviceProperty.push_back(property("RingStatus", PickOf(pick, kRingValues)));
      counters(device, false);
      // "Unmapped" is in no map entry, and the others are mapped for some switches only, apart
      // from Temperature and PortDrops. PortDrops without a port number is the very name the map
      // reads, so a message can write to it directly.
      const std::vector<std::string_view> status = {
          "Temperature", "Status", "StatusCopy", "Hidden", "Float", "Unmapped", "PortDrops"};
      for (uint32_t n = pick(3); n > 0; --n) {
        device.DeviceProperty.push_back(
            property(PickOf(pick, status), PickOf(pick, kStatusValues)));
      }
    } else if (kind < 7) {
      device.DeviceIdentification = keep(kEdges[pick(static_cast<uint32_t>(kEdges.size()))]);
      counters(device, true);
      if (pick(2) == 0)
        device.DeviceProperty.push_back(property("Name", PickOf(pick, kStatusValues)));
    } else if (kind < 9) {
      device.DeviceIdentification = kComputer;
      // The values lie around the limits that /status reports, alarm above 100 and fault from 300:
      // 100 is still below the alarm, 150 is over it and 300 reaches both. "x" and "-1" are no
      // usable load.
      device.DeviceProperty.push_back(
          property("CPUPercentAverage5Min", PickOf(pick, {"37", "150", "300", "100", "x", "-1"})));
      if (pick(3) == 0)
        device.DeviceProperty.push_back(property("Version", PickOf(pick, kStatusValues)));
    } else {
      device.DeviceIdentification = kUnknownDevice;
      device.DeviceProperty.push_back(property("PortDrops.1", PickOf(pick, kCounterValues)));
      device.DeviceProperty.push_back(property("State", "1"));
    }
    message.Device.push_back(std::move(device));
  }
  return message;
}

// The initializers run in declaration order and use earlier members: mode before the generator,
// context before the channels, and the store, channels and generator before the loader. Moving one
// below its user would read it before it is built.
struct Chain::Parts {
  explicit Parts(support::CycleMode mode) : mode(mode) {}
  support::CycleMode mode;
  boost::asio::io_context context;  // never run: the queues are only there to build the loader
  support::Channel<device_status::DeviceStatusMessage> incoming{context, 0};
  support::Channel<std::string> trigger{context, 0};
  std::shared_ptr<device_status_store::InMemoryDeviceStatusStore> store =
      device_status_store::NewDeviceStatusStore(std::chrono::seconds(30));
  std::shared_ptr<hal_tavo::CipCommMessageGenerator> generator =
      hal_tavo::NewCipCommMessageGenerator(DifferentialMap(), mode);
  std::shared_ptr<device_status::GenericLoader> loader = device_status::NewLoader(
      store, incoming, trigger, hal_generic::NewValidator(generator), support::UnwatchedChain());
  std::vector<std::shared_ptr<const logic_generic::LogicInstance>> instances = {
      logic_tavo::NewRingStatus(false), logic_tavo::NewPortDrop(),
      std::make_shared<logic_tavo::PortAlignment>(), std::make_shared<logic_tavo::CPULoadFault>()};
};

Chain::Chain(support::CycleMode mode) : parts(std::make_unique<Parts>(mode)) {}

// Defined here, where Parts is complete, because unique_ptr needs the full type to delete it.
Chain::~Chain() = default;

// One cycle, in an order that matters: the logic works on what the loader has just stored, and the
// generator reads the store after the logic has written to it. The snapshot is taken last.
Outcome Chain::Step(const device_status::DeviceStatusMessage& message, logging::Level threshold) {
  Outcome outcome;
  std::vector<logging::CapturedEntry> entries;
  {
    // The block ends the capture before the store is listed, so only the cycle's own lines are
    // compared. The entries are copied out first because the capture ends with the block.
    logging::Capture capture(threshold);
    parts->loader->StoreReceivedProperties(message);
    for (const auto& instance : parts->instances) {
      logic_generic::performCalculationETL(*instance, *parts->store, parts->mode);
    }
    const hal_generic::Generation generation =
        parts->generator->TranslateAndGenerate(*parts->store);
    // A failed generation and one without a message both leave the body unset.
    if (generation.message.ok() && generation.message.value()) {
      outcome.body = generation.message.value()->Body();
    }
    entries = capture.Entries();
  }
  for (const auto& [name, device] : parts->store->ListAllProperties()) {
    // Creates the entry even for a device without properties, so its presence is compared too.
    auto& properties = outcome.store[name];
    for (const auto& [propertyName, property] : device.Properties) {
      properties.emplace_back(propertyName, property);
    }
  }
  for (const auto& entry : entries) {
    outcome.lines.push_back(
        fmt::format("{} {} | {}", logging::LevelName(entry.level), entry.message, entry.error));
  }
  // Makes the comparison ignore the order in which a chain logs, while repeated lines still count.
  std::sort(outcome.lines.begin(), outcome.lines.end());
  return outcome;
}

namespace {

// Relies on Step putting the level name first. The space after it keeps a longer name with the
// same beginning from matching.
void WithoutDebugLines(std::vector<std::string>& lines) {
  const std::string debug = fmt::format("{} ", logging::LevelName(logging::Level::Debug));
  std::erase_if(lines, [&](const std::string& line) { return line.starts_with(debug); });
}

// Sets an unset body apart from an empty one in the report.
std::string Describe(const std::optional<std::string>& body) {
  return body ? *body : "(no message)";
}

std::string Describe(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += "\n    " + line;
  return text;
}

std::string Describe(const Outcome::Store& store) {
  std::string text;
  for (const auto& [device, properties] : store) {
    for (const auto& [name, property] : properties) {
      text += fmt::format("\n    {} {} = \"{}\" {}", device, name, property.Value,
                          property.Online ? "online" : "offline");
    }
  }
  return text;
}

}  // namespace

// Returns an empty string when all count messages gave equal outcomes, and otherwise stops at the
// first that did not. Messages are numbered from 0, the one that fills the ring.
std::string CompareChains(const Pick& pick, int count, bool withDebug) {
  Chain kept(support::CycleMode::kKept);
  Chain reference(support::CycleMode::kFromScratch);
  for (int i = 0; i < count; ++i) {
    const device_status::DeviceStatusMessage message = NextMessage(pick, i == 0);
    // With withDebug, about one message in six runs at debug level. Without it the pick is skipped
    // altogether, so the same source then yields other messages.
    const logging::Level threshold =
        withDebug && pick(6) == 0 ? logging::Level::Debug : logging::Level::Info;
    Outcome got = kept.Step(message, threshold);
    Outcome want = reference.Step(message, threshold);
    if (threshold == logging::Level::Debug) {  // the debug lines differ by design
      WithoutDebugLines(got.lines);
      WithoutDebugLines(want.lines);
    }
    // Body, lines and store are checked in turn and only the first mismatch is reported, so the
    // store may differ too when the body does.
    if (got.body != want.body) {
      return fmt::format("message {}: HAL body\n  kept:      {}\n  reference: {}", i,
                         Describe(got.body), Describe(want.body));
    }
    if (got.lines != want.lines) {
      return fmt::format("message {}: log lines\n  kept:{}\n  reference:{}", i, Describe(got.lines),
                         Describe(want.lines));
    }
    if (got.store != want.store) {
      return fmt::format("message {}: store\n  kept:{}\n  reference:{}", i, Describe(got.store),
                         Describe(want.store));
    }
  }
  return {};
}

}  // namespace chain_test
