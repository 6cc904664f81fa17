/*
 * Builds the operator's JSON view from several sources. ReadStore copies what is needed out of the
 * device store in one pass; StatusJson joins that copy with the chain's counters, its device
 * reports and history, the certificates in use and the listeners' settings. Lookups by name are
 * binary searches, so they depend on the store visiting its devices in name order. Error and
 * history texts go through Scrub before they enter the document, and a value that is not known
 * becomes null instead of dropping its key.
 */
#include "app/status.h"

#include <algorithm>
#include <boost/json.hpp>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <utility>

#include "logic_tavo/cpu_load_fault.h"
#include "support/decimal.h"
#include "support/rfc3339.h"
#include "tavo_names/tavo_names.h"

namespace app {

namespace {

using namespace tavo_names;  // the devices and properties of the train type

constexpr std::string_view kIvg = kComputer;

// The pointer leads into the device and is valid only while the device is. Null means the property
// is absent, which differs from a property stored with an empty text.
const std::string* Value(const device_status_store::Device& device, std::string_view property) {
  auto found = device.Properties.find(property);
  return found == device.Properties.end() ? nullptr : &found->second.Value;
}

// Null and text that is not a 64-bit integer give the same result, no value, so one bad property
// cannot fail the whole view. The overload below goes the other way, from a double to JSON.
std::optional<int64_t> Number(const std::string* text) {
  if (text == nullptr) return std::nullopt;
  const support::Result<int64_t> value = support::ParseInt64(*text);
  if (!value.ok()) return std::nullopt;
  return value.value();
}

std::optional<double> Decimal(const std::string* text) {
  if (text == nullptr || text->empty()) return std::nullopt;
  char* end = nullptr;
  const double value = std::strtod(text->c_str(), &end);
  // strtod stops at the first character it cannot use, so the end is compared with the end of the
  // text: "12.5%" is refused, not read as 12.5. It also accepts "inf" and "nan", which JSON cannot
  // express; isfinite keeps them out.
  if (end != text->c_str() + text->size() || !std::isfinite(value)) return std::nullopt;
  return value;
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
  // The bound also keeps the cast in range, as converting a double too large for int64_t is
  // undefined. 30.0 is written as 30, and 2.5 stays a double.
  if (std::trunc(value) == value && std::fabs(value) < kWhole) {
    return json::value(static_cast<int64_t>(value));
  }
  return json::value(value);
}

json::value Time(std::chrono::system_clock::time_point at) {
  return json::value(support::FormatRfc3339UtcMillis(at));
}

}  // namespace

// Everything is copied into the view during the visit, so no pointer into the store is left when
// it returns.
StoreView ReadStore(const device_status_store::DeviceStatusStore& store) {
  StoreView view;
  store.VisitAllDevices([&view](const device_status_store::Device& device) {
    // The names are appended in visiting order and not sorted afterwards; StatusJson searches them
    // as a sorted list.
    view.devices.push_back(device.Name);
    view.storedProperties += device.Properties.size();
    // The computer's values are taken here and the visit goes on, so the switch test below applies
    // to every device.
    if (device.Name == kIvg) {
      view.observed = ObserveComputer(device);
      view.cpuLoad = Decimal(Value(device, kCpuLoadInput));
      view.cpuAlarm = StoredFlag(device, kCpuLoadAlarm);
      view.cpuFault = StoredFlag(device, kCpuLoadFault);
    }
    if (!IsSwitch(device.Name)) return;
    StoreView::Switch entry;
    entry.name = device.Name;
    if (const std::string* ring = Value(device, kRingStatusInput)) entry.ringStatus = *ring;
    // The second property stands in only when the first is absent. If the first is present but not
    // a number, the drops are unknown, even if the second could be read.
    const std::string* drops = Value(device, kPortDropsTotal);
    entry.portDrops = Number(drops != nullptr ? drops : Value(device, kPortRxTxDropsTotal));
    entry.crcErrors = Number(Value(device, kPortCrcAlignmentTotal));
    view.switches.push_back(std::move(entry));
  });
  return view;
}

StatusModel::StatusModel(watch::Chain& chain, TlsStatus& tls, TrainIdentity train,
                         std::vector<std::string> ringGeometry,
                         std::chrono::nanoseconds staleThreshold, std::vector<std::string> secrets)
    : chain(chain),
      tls(tls),
      trainIdentity(std::move(train)),
      ringDevices(std::move(ringGeometry)),
      staleAfter(staleThreshold),
      secretTexts(std::move(secrets)) {
  // An empty secret would match at every position: Scrub would insert its mask, find the next
  // match right behind it and not come to an end.
  std::erase_if(secretTexts, [](const std::string& secret) { return secret.empty(); });
}

std::string StatusModel::Scrub(std::string text) const {
  for (const std::string& secret : secretTexts) {
    // The search goes on behind the mask, which is five characters long, so a secret such as "x"
    // is not found again inside it. With the secret "tok1", "a tok1 b" has its match at 2, becomes
    // "a xxxxx b" and is searched again from 7.
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 5)) {
      text.replace(at, secret.size(), "xxxxx");
    }
  }
  return text;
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
  // Stays null for a listener on plain HTTP, so a reader can tell that from TLS with empty lists.
  json::value tls = nullptr;
  if (listener.tls) {
    json::array chain, cas;
    for (const auto& c : listener.tls->chain) chain.push_back(Certificate(c, now));
    for (const auto& c : listener.tls->clientCas) cas.push_back(Certificate(c, now));
    json::value crl = nullptr;
    if (const auto& info = listener.tls->crl) {
      // Boost.JSON makes an object of a braced list whose entries are each a string and a value;
      // the other literals here are built the same way. A CRL without a next update shows null and
      // is not past it.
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
    // The unconfigured case has to be tested first: without an access section no role needs grants
    // and every route is open, and a missing grant would otherwise be shown as "closed". Once
    // access is configured, a role without grants admits nobody.
    if (!listener.access.Configured() || (grants != nullptr && grants->open)) {
      roles[trust::RoleName(role)] = "open";
    } else if (grants == nullptr) {
      roles[trust::RoleName(role)] = "closed";
    } else {
      // Only the sizes of the lists are given, since the tokens themselves must not reach the
      // view.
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
  // Days left and state are worked out from the same now, so the two cannot disagree within one
  // answer.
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
    // The error is null after a successful reload. Otherwise its text is scrubbed, like the one of
    // the last refused reload below.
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
  // Without a store the view is an empty one: the document keeps its shape, no switch is listed
  // beyond the configured ring, and no device counts as online.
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
  // Online takes both: a last report that says available, and the device's presence in the store.
  // A device with a report but no stored entry is shown as offline.
  auto online = [&](std::string_view name) {
    const watch::DeviceReport* report = reportOf(name);
    return report != nullptr && report->available && inStore(name);
  };
  // A threshold of zero or less turns staleness off, and the document then gives null for it.
  const bool staleSet = staleAfter > std::chrono::nanoseconds::zero();
  auto isStale = [&](const watch::DeviceReport* report) {
    // The comparison is strict: with a threshold of 30 s, a report exactly 30 s old is not stale,
    // and one of 30.001 s is. A device that has not reported has no age and is not stale.
    return staleSet && report != nullptr && now - report->at > staleAfter;
  };
  auto switchOf = [&view](std::string_view name) -> const StoreView::Switch* {
    // lower_bound gives the first switch whose name is not less than the one sought, which may be
    // a different switch; hence the comparison of the names afterwards.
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
  // Goes by the configured ring and not by the store, so a ring switch that is missing from the
  // store still appears, with a null status and offline.
  for (const std::string& name : ringDevices) {
    const StoreView::Switch* entry = switchOf(name);
    ringSwitches.push_back(
        {{"name", name},
         {"ringStatus", OptionalString(entry != nullptr ? entry->ringStatus : std::nullopt)},
         {"online", online(name)}});
  }

  // Every switch the store knows, ring order first.
  std::vector<const StoreView::Switch*> ordered;
  // The pointers refer to elements of view.switches, which is not changed after ReadStore. Ring
  // switches the store lacks are skipped here, unlike in the ring list above.
  for (const std::string& name : ringDevices) {
    if (const StoreView::Switch* entry = switchOf(name)) ordered.push_back(entry);
  }
  for (const StoreView::Switch& entry : view.switches) {
    // Skips what the first loop has already added, so a ring switch is not listed twice.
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
      // An age of 1.23456 s becomes 1234.56, is rounded to 1235 and shown as 1.235; 30.0004 s ends
      // as 30 and is written as a whole number.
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
  // Runs over the reports, so devices other than switches are listed here too when they are stale.
  for (const auto& [name, report] : reports) {
    if (isStale(&report)) staleDevices.push_back(json::value(name));
  }

  json::array history;
  // The texts are scrubbed on the way out; the history itself keeps them as they were recorded.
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
        {"fault", OptionalBool(view.cpuFault)},
        {"alarmAbove", logic_tavo::CPULoadFault::THRESHOLD_C},
        {"faultFrom", logic_tavo::CPULoadFault::THRESHOLD_W}}},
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
  // Added after the literal, as is the next key, which is left out entirely when no security has
  // been given to the model.
  status["tls"] = TlsJson(*this, tls.Certificates(), tls.Reloads(), now);
  if (security != nullptr) {
    json::array listeners{ListenerJson(security->main, now)};
    if (security->views) listeners.push_back(ListenerJson(*security->views, now));
    status["listeners"] = std::move(listeners);
  }
  return json::serialize(status);
}

}  // namespace app
