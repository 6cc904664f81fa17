// The Checkmk local checks of the service: one "<<<local>>>" section with the services "Ring",
// "CPU load", "Port drops", "CRC errors", "CIP delivery" and, when the service loaded any
// certificate, "TLS certificates". Each line reads
//   <state> <service> <metrics or -> <text>
// with state 0 OK, 1 WARN, 2 CRIT, 3 UNKNOWN, a quoted service name when it holds a blank, and
// metrics as name=value;warn;crit joined by '|'.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "app/status.h"
#include "logic_tavo/cpu_load_fault.h"

namespace app {

namespace {

// A metric name: only letters, digits, '_', '.' and '-' (a device name comes from a publisher).
std::string MetricName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '_' || c == '.' || c == '-';
    if (!plain) c = '_';
  }
  return out;
}

// A text on one line.
std::string OneLine(std::string text) {
  std::replace_if(
      text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  return text;
}

using Totals = std::map<std::string, int64_t, std::less<>>;

// "Port drops" or "CRC errors": the total and one metric per switch; WARN when a switch's sum
// grew since the previous write.
std::string CounterCheck(const char* service, const char* what,
                         const std::vector<StoreView::Switch>& switches,
                         std::optional<int64_t> StoreView::Switch::*sum,
                         std::optional<Totals>& last) {
  Totals now;
  int64_t total = 0;
  for (const StoreView::Switch& entry : switches) {
    if (!(entry.*sum)) continue;
    now.emplace(entry.name, *(entry.*sum));
    total += *(entry.*sum);
  }
  std::vector<std::string_view> grew;
  if (last) {
    for (const auto& [name, value] : now) {
      auto before = last->find(name);
      if (before != last->end() && value > before->second) grew.push_back(name);
    }
  }
  std::string metrics = fmt::format("total={}", total);
  for (const auto& [name, value] : now) metrics += fmt::format("|{}={}", MetricName(name), value);
  std::string text = fmt::format("{} {} in all on {} switches", total, what, now.size());
  if (!grew.empty()) text += fmt::format(", grew on {}", fmt::join(grew, ", "));
  last = std::move(now);
  return fmt::format("{} \"{}\" {} {}\n", grew.empty() ? 0 : 1, service, metrics, OneLine(text));
}

// A certificate as the texts name it.
std::string Named(const UsedCertificate& used, std::chrono::system_clock::time_point now) {
  const trust::CertificateInfo& c = used.certificate;
  if (ExpiryOf(c.notAfter, now) == Expiry::kExpired) {
    return fmt::format("{} ({}) expired", c.subject, used.use);
  }
  const int64_t days = DaysLeft(c.notAfter, now);
  return fmt::format("{} ({}) {} day{} left", c.subject, used.use, days, days == 1 ? "" : "s");
}

// "TLS certificates": the state of the certificate nearest its end, and the text naming every
// certificate within kCertificateWarnDays days (or, when none is, the nearest one). No line when
// no certificate is loaded: a service without TLS has none to watch, and which certificates it
// loads is fixed at start (a reload replaces the files, never the settings).
std::string CertificatesCheck(std::vector<UsedCertificate> used,
                              std::chrono::system_clock::time_point now) {
  if (used.empty()) return {};
  std::stable_sort(used.begin(), used.end(),
                   [](const UsedCertificate& a, const UsedCertificate& b) {
                     return a.certificate.notAfter < b.certificate.notAfter;
                   });
  const Expiry worst = ExpiryOf(used.front().certificate.notAfter, now);
  const std::string metrics =
      fmt::format("days_left={}", DaysLeft(used.front().certificate.notAfter, now));
  std::string text;
  if (worst == Expiry::kOk) {
    text = fmt::format("{} certificate{}, each with more than {} days left; next to expire: {}",
                       used.size(), used.size() == 1 ? "" : "s", kCertificateWarnDays,
                       Named(used.front(), now));
  } else {
    std::vector<std::string> concerned;
    for (const UsedCertificate& u : used) {
      if (ExpiryOf(u.certificate.notAfter, now) == Expiry::kOk) break;
      concerned.push_back(Named(u, now));
    }
    text = fmt::format("{}", fmt::join(concerned, ", "));
  }
  const int state = worst == Expiry::kOk ? 0 : worst == Expiry::kWarn ? 1 : 2;
  return fmt::format("{} \"TLS certificates\" {} {}\n", state, metrics, OneLine(text));
}

}  // namespace

std::string StatusModel::LocalChecks(std::chrono::system_clock::time_point now) {
  const device_status_store::DeviceStatusStore* store = Store();
  const StoreView view = store != nullptr ? ReadStore(*store) : StoreView();
  const watch::Counters counters = chain.Read();
  std::string out = "<<<local>>>\n";

  switch (view.observed.ring) {
    case RingState::kClosed:
      out += "0 Ring ring_open=0 ring closed\n";
      break;
    case RingState::kOpen:
      out += OneLine(fmt::format("2 Ring ring_open=1 ring open between {} and {}",
                                 view.observed.openA, view.observed.openB)) +
             "\n";
      break;
    case RingState::kUndetermined:
      out += "3 Ring - ring status undetermined\n";
      break;
  }

  if (view.cpuLoad) {
    const bool fault = view.cpuFault.value_or(false);
    const bool alarm = view.cpuAlarm.value_or(false);
    out += fmt::format("{} \"CPU load\" load={};{};{} CPU load {}%{}\n",
                       fault   ? 2
                       : alarm ? 1
                               : 0,
                       *view.cpuLoad, logic_tavo::CPULoadFault::THRESHOLD_C,
                       logic_tavo::CPULoadFault::THRESHOLD_W, *view.cpuLoad,
                       fault   ? " (fault)"
                       : alarm ? " (alarm)"
                               : "");
  } else {
    out += "3 \"CPU load\" - CPU load unknown\n";
  }

  out += CounterCheck("Port drops", "port drops", view.switches, &StoreView::Switch::portDrops,
                      lastDrops);
  out += CounterCheck("CRC errors", "CRC errors", view.switches, &StoreView::Switch::crcErrors,
                      lastCrc);

  const std::string deliveries =
      fmt::format("delivered={}|failed={}", counters.delivered, counters.failed);
  if (counters.deliveriesFailing) {
    out += fmt::format("2 \"CIP delivery\" {} {}\n", deliveries,
                       OneLine(Scrub("deliveries failing: " + counters.lastError.value_or(""))));
  } else if (counters.delivered == 0) {
    out += fmt::format("0 \"CIP delivery\" {} no deliveries yet\n", deliveries);
  } else {
    out += fmt::format("0 \"CIP delivery\" {} {} delivered, {} failed\n", deliveries,
                       counters.delivered, counters.failed);
  }

  out += CertificatesCheck(tls.Certificates(), now);
  tls.RecordExpiryCrossings(now);
  return out;
}

}  // namespace app
