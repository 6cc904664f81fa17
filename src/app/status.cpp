#include "app/status.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <set>
#include <utility>

#include "support/decimal.h"
#include "support/rfc3339.h"
#include "tavo_names/tavo_names.h"

namespace app {

namespace {

using namespace tavo_names;  // the devices and properties of the train type

constexpr std::string_view kIvg = kComputer;

bool IsSwitch(std::string_view name) {
  return name.find(kIgesFamily) != std::string_view::npos ||
         name.find(kIcesFamily) != std::string_view::npos;
}

const std::string* Value(const device_status_store::Device& device, std::string_view property) {
  auto found = device.Properties.find(property);
  return found == device.Properties.end() ? nullptr : &found->second.Value;
}

std::optional<int64_t> Number(const std::string* text) {
  if (text == nullptr) return std::nullopt;
  const support::Result<int64_t> value = support::ParseInt64(*text);
  if (!value.ok()) return std::nullopt;
  return value.value();
}

std::optional<bool> Flag(const std::string* text) {
  if (text == nullptr) return std::nullopt;
  if (*text == "true") return true;
  if (*text == "false") return false;
  return std::nullopt;
}

std::optional<double> Decimal(const std::string* text) {
  if (text == nullptr || text->empty()) return std::nullopt;
  char* end = nullptr;
  const double value = std::strtod(text->c_str(), &end);
  if (end != text->c_str() + text->size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

Observed Observe(const std::string* ringStatus, const std::string* opened1,
                 const std::string* opened2, const std::string* alarm, const std::string* fault) {
  Observed observed;
  if (ringStatus != nullptr && *ringStatus == "1") {
    observed.ring = RingState::kClosed;
  } else if (ringStatus != nullptr && *ringStatus == "2") {
    observed.ring = RingState::kOpen;
    observed.openA = opened1 != nullptr ? *opened1 : "";
    observed.openB = opened2 != nullptr ? *opened2 : "";
  }
  observed.cpuAlarm = Flag(alarm).value_or(false);
  observed.cpuFault = Flag(fault).value_or(false);
  return observed;
}

bool SameText(const std::string* value, const std::string& last) {
  return value == nullptr ? last.empty() : *value == last;
}

namespace json = boost::json;

json::value OptionalString(const std::optional<std::string>& text) {
  return text ? json::value(*text) : json::value(nullptr);
}

json::value OptionalBool(const std::optional<bool>& value) {
  return value ? json::value(*value) : json::value(nullptr);
}

json::value OptionalInteger(const std::optional<int64_t>& value) {
  return value ? json::value(*value) : json::value(nullptr);
}

// A number of the view: a whole number is written as one (30, not 3E1).
json::value Number(double value) {
  constexpr double kWhole = 9007199254740992.0;  // 2^53: every whole double below it is exact
  if (std::trunc(value) == value && std::fabs(value) < kWhole) {
    return json::value(static_cast<int64_t>(value));
  }
  return json::value(value);
}

json::value Time(std::chrono::system_clock::time_point at) {
  return json::value(support::FormatRfc3339UtcMillis(at));
}

}  // namespace

std::string_view RingStateName(RingState state) {
  switch (state) {
    case RingState::kClosed:
      return "closed";
    case RingState::kOpen:
      return "open";
    case RingState::kUndetermined:
      break;
  }
  return "undetermined";
}

std::vector<std::pair<std::string, std::string>> TransitionsBetween(const Observed& before,
                                                                    const Observed& after) {
  std::vector<std::pair<std::string, std::string>> transitions;
  const bool openMoved = after.ring == RingState::kOpen &&
                         (before.openA != after.openA || before.openB != after.openB);
  if (before.ring != after.ring || openMoved) {
    switch (after.ring) {
      case RingState::kClosed:
        transitions.emplace_back("ring", "ring closed");
        break;
      case RingState::kOpen:
        transitions.emplace_back(
            "ring", fmt::format("ring opened between {} and {}", after.openA, after.openB));
        break;
      case RingState::kUndetermined:
        transitions.emplace_back("ring", "ring status undetermined");
        break;
    }
  }
  if (before.cpuAlarm != after.cpuAlarm) {
    transitions.emplace_back("cpu", after.cpuAlarm ? "CPU load alarm on" : "CPU load alarm off");
  }
  if (before.cpuFault != after.cpuFault) {
    transitions.emplace_back("cpu", after.cpuFault ? "CPU load fault on" : "CPU load fault off");
  }
  return transitions;
}

StoreView ReadStore(const device_status_store::DeviceStatusStore& store) {
  StoreView view;
  store.VisitAllDevices([&view](const device_status_store::Device& device) {
    view.devices.push_back(device.Name);
    view.storedProperties += device.Properties.size();
    if (device.Name == kIvg) {
      view.observed = Observe(Value(device, kRingStatusOutput), Value(device, kRingOpened1),
                              Value(device, kRingOpened2), Value(device, kCpuLoadAlarm),
                              Value(device, kCpuLoadFault));
      view.cpuLoad = Decimal(Value(device, kCpuLoadInput));
      view.cpuAlarm = Flag(Value(device, kCpuLoadAlarm));
      view.cpuFault = Flag(Value(device, kCpuLoadFault));
    }
    if (!IsSwitch(device.Name)) return;
    StoreView::Switch entry;
    entry.name = device.Name;
    if (const std::string* ring = Value(device, kRingStatusInput)) entry.ringStatus = *ring;
    const std::string* drops = Value(device, kPortDropsTotal);
    entry.portDrops = Number(drops != nullptr ? drops : Value(device, kPortRxTxDropsTotal));
    entry.crcErrors = Number(Value(device, kPortCrcAlignmentTotal));
    view.switches.push_back(std::move(entry));
  });
  return view;
}

std::string_view ExpiryName(Expiry expiry) {
  switch (expiry) {
    case Expiry::kWarn:
      return "warn";
    case Expiry::kCrit:
      return "crit";
    case Expiry::kExpired:
      return "expired";
    case Expiry::kOk:
      break;
  }
  return "ok";
}

int64_t DaysLeft(std::chrono::system_clock::time_point notAfter,
                 std::chrono::system_clock::time_point now) {
  return std::chrono::floor<std::chrono::days>(notAfter - now).count();
}

Expiry ExpiryOf(std::chrono::system_clock::time_point notAfter,
                std::chrono::system_clock::time_point now) {
  if (notAfter <= now) return Expiry::kExpired;
  const int64_t days = DaysLeft(notAfter, now);
  if (days <= kCertificateCritDays) return Expiry::kCrit;
  if (days <= kCertificateWarnDays) return Expiry::kWarn;
  return Expiry::kOk;
}

void AddListenerCertificates(const ListenerSecurity& listener, std::vector<UsedCertificate>& used) {
  if (!listener.tls) return;
  const char* chainUse = listener.name == "main" ? "server" : "views";
  for (const auto& c : listener.tls->chain) used.push_back({chainUse, c});
  for (const auto& c : listener.tls->clientCas) used.push_back({"client_ca", c});
}

std::vector<UsedCertificate> ListenerCertificates(const ServiceSecurity& security) {
  std::vector<UsedCertificate> used;
  AddListenerCertificates(security.main, used);
  if (security.views) AddListenerCertificates(*security.views, used);
  return used;
}

StatusModel::StatusModel(TrainIdentity train, std::vector<std::string> ringGeometry,
                         std::chrono::nanoseconds staleThreshold, std::vector<std::string> secrets)
    : trainIdentity(std::move(train)),
      ringDevices(std::move(ringGeometry)),
      staleAfter(staleThreshold),
      secretTexts(std::move(secrets)) {
  std::erase_if(secretTexts, [](const std::string& secret) { return secret.empty(); });
  chain.SetCycleObserver([this] { CheckTransitions(); });
}

std::string StatusModel::Scrub(std::string text) const {
  for (const std::string& secret : secretTexts) {
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 5)) {
      text.replace(at, secret.size(), "xxxxx");
    }
  }
  return text;
}

void StatusModel::SetCertificates(std::vector<UsedCertificate> used) {
  std::vector<UsedCertificate> kept;
  std::set<CertificateKey> seen;
  for (UsedCertificate& u : used) {
    const auto& c = u.certificate;
    if (seen.insert({u.use, c.file, c.subject, c.notAfter}).second) kept.push_back(std::move(u));
  }
  support::MutexLock lock(tlsMutex);
  certificates = std::move(kept);
}

std::vector<UsedCertificate> StatusModel::Certificates() const {
  support::MutexLock lock(tlsMutex);
  return certificates;
}

void StatusModel::RecordReload(ReloadOutcome outcome) {
  chain.history.Add({outcome.at, "reload",
                     outcome.ok ? fmt::format("TLS material reloaded, {} files", outcome.files)
                                : "TLS material reload refused: " + outcome.error});
  support::MutexLock lock(tlsMutex);
  if (outcome.ok) {
    ++reloads.taken;
    reloads.lastTaken = outcome;
  } else {
    ++reloads.refused;
    reloads.lastRefused = outcome;
  }
  reloads.last = std::move(outcome);
}

ReloadCounts StatusModel::ReadReloads() const {
  support::MutexLock lock(tlsMutex);
  return reloads;
}

void StatusModel::RecordExpiryCrossings(std::chrono::system_clock::time_point now) {
  support::MutexLock lock(tlsMutex);
  std::map<CertificateKey, Expiry> recorded;
  for (const UsedCertificate& used : certificates) {
    const trust::CertificateInfo& c = used.certificate;
    CertificateKey key{used.use, c.file, c.subject, c.notAfter};
    auto before = recordedExpiry.find(key);
    const Expiry last = before != recordedExpiry.end() ? before->second : Expiry::kOk;
    const Expiry state = ExpiryOf(c.notAfter, now);
    if (state > last) {
      const int64_t days = DaysLeft(c.notAfter, now);
      const std::string text = state == Expiry::kExpired
                                   ? fmt::format("certificate {} ({}) expired", c.subject, used.use)
                                   : fmt::format("certificate {} ({}) expires in {} day{}",
                                                 c.subject, used.use, days, days == 1 ? "" : "s");
      chain.history.Add({now, "certificate", text});
    }
    // Once per crossing: a clock set back does not make it count again.
    recorded.emplace(std::move(key), std::max(state, last));
  }
  recordedExpiry = std::move(recorded);
}

const watch::StageClock* StatusModel::StuckStage() {
  const auto now = std::chrono::steady_clock::now();
  const watch::StageClock* stuck = chain.StuckStage(now);
  // A tick already on its way is not sent again: the loop is stuck when it stays unanswered.
  if (loopProbe && !chain.loop.Busy()) {
    chain.loop.Begin();
    loopProbe();
  }
  return stuck;
}

void StatusModel::CheckTransitions() {
  const device_status_store::DeviceStatusStore* store = Store();
  if (store == nullptr) return;
  // One device read per cycle; nothing is allocated unless a value changed.
  const support::Result<device_status_store::Device> found = store->GetDevice(kIvg);
  if (!found.ok()) return;
  const device_status_store::Device& device = found.value();
  const std::string* ringStatus = Value(device, kRingStatusOutput);
  const std::string* opened1 = Value(device, kRingOpened1);
  const std::string* opened2 = Value(device, kRingOpened2);
  const std::string* alarm = Value(device, kCpuLoadAlarm);
  const std::string* fault = Value(device, kCpuLoadFault);
  if (SameText(ringStatus, ringStatusText) && SameText(opened1, opened1Text) &&
      SameText(opened2, opened2Text) && SameText(alarm, alarmText) && SameText(fault, faultText)) {
    return;
  }
  ringStatusText = ringStatus != nullptr ? *ringStatus : "";
  opened1Text = opened1 != nullptr ? *opened1 : "";
  opened2Text = opened2 != nullptr ? *opened2 : "";
  alarmText = alarm != nullptr ? *alarm : "";
  faultText = fault != nullptr ? *fault : "";

  const Observed observed = Observe(ringStatus, opened1, opened2, alarm, fault);
  const auto now = std::chrono::system_clock::now();
  for (auto& [kind, text] : TransitionsBetween(lastObserved, observed)) {
    chain.history.Add({now, std::move(kind), std::move(text)});
  }
  lastObserved = observed;
}

namespace {

json::object Certificate(const trust::CertificateInfo& certificate,
                         std::chrono::system_clock::time_point now) {
  return {{"file", certificate.file},
          {"subject", certificate.subject},
          {"notAfter", Time(certificate.notAfter)},
          {"expired", certificate.notAfter <= now}};
}

// A listener's settings as the operator may see them: TLS, the roles and the sizes of their
// grant lists; no token, key or password.
json::object ListenerJson(const ListenerSecurity& listener,
                          std::chrono::system_clock::time_point now) {
  json::value tls = nullptr;
  if (listener.tls) {
    json::array chain, cas;
    for (const auto& c : listener.tls->chain) chain.push_back(Certificate(c, now));
    for (const auto& c : listener.tls->clientCas) cas.push_back(Certificate(c, now));
    json::value crl = nullptr;
    if (const auto& info = listener.tls->crl) {
      crl = {{"file", info->file},
             {"issuer", info->issuer},
             {"nextUpdate", info->nextUpdate ? Time(*info->nextUpdate) : json::value(nullptr)},
             {"pastNextUpdate", info->nextUpdate && *info->nextUpdate < now}};
    }
    tls = {{"minVersion", listener.tls->minVersion},
           {"clientCertificatesRequired", listener.tls->clientCertificates},
           {"handshakeTimeoutSeconds",
            Number(std::chrono::duration<double>(listener.tls->handshakeTimeout).count())},
           {"certificates", std::move(chain)},
           {"clientCas", std::move(cas)},
           {"crl", std::move(crl)}};
  }
  json::object roles;
  for (const trust::Role role : listener.roles) {
    const trust::Grants* grants = listener.access.Of(role);
    if (!listener.access.Configured() || (grants != nullptr && grants->open)) {
      roles[trust::RoleName(role)] = "open";
    } else if (grants == nullptr) {
      roles[trust::RoleName(role)] = "closed";
    } else {
      roles[trust::RoleName(role)] = {{"clientNames", grants->clientNames.size()},
                                      {"tokens", grants->tokens.size()}};
    }
  }
  return {{"name", listener.name},
          {"port", listener.port},
          {"address", listener.address.empty() ? "every interface" : listener.address},
          {"tls", std::move(tls)},
          {"roles", std::move(roles)}};
}

// Every certificate in use with its days left and state, the thresholds of the states, and the
// reloads.
json::object TlsJson(const StatusModel& model, const std::vector<UsedCertificate>& used,
                     const ReloadCounts& counts, std::chrono::system_clock::time_point now) {
  json::array list;
  for (const UsedCertificate& u : used) {
    list.push_back({{"use", u.use},
                    {"subject", u.certificate.subject},
                    {"file", u.certificate.file},
                    {"notAfter", Time(u.certificate.notAfter)},
                    {"daysLeft", DaysLeft(u.certificate.notAfter, now)},
                    {"state", ExpiryName(ExpiryOf(u.certificate.notAfter, now))}});
  }
  json::value last = nullptr, lastFailed = nullptr;
  if (const auto& r = counts.last) {
    last = {{"at", Time(r->at)},
            {"ok", r->ok},
            {"files", r->files},
            {"error", r->ok ? json::value(nullptr) : json::value(model.Scrub(r->error))}};
  }
  if (const auto& r = counts.lastRefused) {
    lastFailed = {{"at", Time(r->at)}, {"error", model.Scrub(r->error)}};
  }
  return {{"warnDays", kCertificateWarnDays},
          {"critDays", kCertificateCritDays},
          {"certificates", std::move(list)},
          {"reloads",
           {{"taken", counts.taken},
            {"refused", counts.refused},
            {"last", std::move(last)},
            {"lastFailed", std::move(lastFailed)}}}};
}

}  // namespace

std::string StatusModel::StatusJson(std::chrono::system_clock::time_point now) const {
  const device_status_store::DeviceStatusStore* store = Store();
  const StoreView view = store != nullptr ? ReadStore(*store) : StoreView();
  const watch::Counters counters = chain.Read();
  const auto& reports = chain.Devices();

  auto reportOf = [&reports](std::string_view name) -> const watch::DeviceReport* {
    auto found = reports.find(name);
    return found == reports.end() ? nullptr : &found->second;
  };
  auto inStore = [&view](std::string_view name) {
    return std::binary_search(view.devices.begin(), view.devices.end(), name);
  };
  auto online = [&](std::string_view name) {
    const watch::DeviceReport* report = reportOf(name);
    return report != nullptr && report->available && inStore(name);
  };
  const bool staleSet = staleAfter > std::chrono::nanoseconds::zero();
  auto isStale = [&](const watch::DeviceReport* report) {
    return staleSet && report != nullptr && now - report->at > staleAfter;
  };
  auto switchOf = [&view](std::string_view name) -> const StoreView::Switch* {
    auto found =
        std::lower_bound(view.switches.begin(), view.switches.end(), name,
                         [](const StoreView::Switch& s, std::string_view n) { return s.name < n; });
    return found != view.switches.end() && found->name == name ? &*found : nullptr;
  };

  // The ring, in ring order.
  json::array openBetween;
  if (view.observed.ring == RingState::kOpen)
    openBetween = {view.observed.openA, view.observed.openB};
  json::array ringSwitches;
  for (const std::string& name : ringDevices) {
    const StoreView::Switch* entry = switchOf(name);
    ringSwitches.push_back(
        {{"name", name},
         {"ringStatus", OptionalString(entry != nullptr ? entry->ringStatus : std::nullopt)},
         {"online", online(name)}});
  }

  // Every switch the store knows, ring order first.
  std::vector<const StoreView::Switch*> ordered;
  for (const std::string& name : ringDevices) {
    if (const StoreView::Switch* entry = switchOf(name)) ordered.push_back(entry);
  }
  for (const StoreView::Switch& entry : view.switches) {
    if (std::find(ringDevices.begin(), ringDevices.end(), entry.name) == ringDevices.end()) {
      ordered.push_back(&entry);
    }
  }
  json::array switches;
  for (const StoreView::Switch* entry : ordered) {
    const watch::DeviceReport* report = reportOf(entry->name);
    json::value lastUpdate = nullptr, ageSeconds = nullptr;
    if (report != nullptr) {
      lastUpdate = Time(report->at);
      const double age = std::chrono::duration<double>(now - report->at).count();
      ageSeconds = Number(std::round(age * 1000) / 1000);  // to the millisecond
    }
    switches.push_back({{"name", entry->name},
                        {"online", online(entry->name)},
                        {"lastUpdate", std::move(lastUpdate)},
                        {"ageSeconds", std::move(ageSeconds)},
                        {"portDrops", OptionalInteger(entry->portDrops)},
                        {"crcErrors", OptionalInteger(entry->crcErrors)},
                        {"stale", isStale(report)}});
  }

  json::array staleDevices;
  for (const auto& [name, report] : reports) {
    if (isStale(&report)) staleDevices.push_back(json::value(name));
  }

  json::array history;
  for (const watch::Transition& transition : chain.history.Read()) {
    history.push_back(
        {{"at", Time(transition.at)}, {"kind", transition.kind}, {"text", Scrub(transition.text)}});
  }

  json::object status{
      {"generatedAt", Time(now)},
      {"train",
       {{"type", trainIdentity.type},
        {"subtype", trainIdentity.subtype},
        {"number", trainIdentity.number},
        {"ringSwitches", ringDevices.size()}}},
      {"ring",
       {{"state", RingStateName(view.observed.ring)},
        {"openBetween", std::move(openBetween)},
        {"switches", std::move(ringSwitches)}}},
      {"switches", std::move(switches)},
      {"cpu",
       {{"load", view.cpuLoad ? Number(*view.cpuLoad) : json::value(nullptr)},
        {"alarm", OptionalBool(view.cpuAlarm)},
        {"fault", OptionalBool(view.cpuFault)}}},
      {"stale",
       {{"thresholdSeconds",
         staleSet ? Number(std::chrono::duration<double>(staleAfter).count()) : nullptr},
        {"devices", std::move(staleDevices)}}},
      {"chain",
       {{"received", counters.received},
        {"decoded", counters.decoded},
        {"refused",
         {{"badRequest", counters.badRequest},
          {"tooLarge", counters.tooLarge},
          {"busy", counters.busy}}},
        {"cycles", counters.cycles},
        {"deliveries",
         {{"succeeded", counters.delivered},
          {"failed", counters.failed},
          {"failing", counters.deliveriesFailing},
          {"lastError", counters.lastError ? json::value(Scrub(*counters.lastError)) : nullptr},
          {"lastErrorAt", counters.lastErrorAt ? Time(*counters.lastErrorAt) : nullptr}}},
        {"waiting", counters.waiting}}},
      {"history", std::move(history)}};
  status["tls"] = TlsJson(*this, Certificates(), ReadReloads(), now);
  if (security != nullptr) {
    json::array listeners{ListenerJson(security->main, now)};
    if (security->views) listeners.push_back(ListenerJson(*security->views, now));
    status["listeners"] = std::move(listeners);
  }
  return json::serialize(status);
}

}  // namespace app
