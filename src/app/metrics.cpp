// GET /metrics: the chain's counters and histograms and the train's gauges in the Prometheus
// text format. The numbers are read from the chain's atomics and one store walk when the page
// is asked for; prometheus-cpp's data model and text serializer write them.
#include <prometheus/client_metric.h>
#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "app/status.h"
#include "trust/audit.h"

#ifndef DML_VERSION
// Fallback for a build that does not define DML_VERSION; a definition from the build wins. It has
// to be a string literal, since it becomes the version label of dml_build_info.
#define DML_VERSION "unknown"
#endif

namespace app {

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// Prometheus carries every value as a double: a count is exact up to 2^53.
ClientMetric Counter(uint64_t count, std::vector<ClientMetric::Label> labels = {}) {
  ClientMetric metric;
  metric.label = std::move(labels);
  metric.counter.value = static_cast<double>(count);
  return metric;
}

// The serializer picks the field to print by the family's type, not by what was set here. A metric
// made by this function therefore belongs in a Gauge family; in a Counter family it would print
// the untouched counter value, 0.
ClientMetric Gauge(double value, std::vector<ClientMetric::Label> labels = {}) {
  ClientMetric metric;
  metric.label = std::move(labels);
  metric.gauge.value = value;
  return metric;
}

// Converts one snapshot of a chain histogram to Prometheus form. Count, sum and buckets all come
// from the single Read, so that they are not gathered by separate calls while the chain keeps
// observing.
MetricFamily Histogram(std::string name, std::string help, const watch::Histogram& histogram) {
  const watch::Histogram::Snapshot snapshot = histogram.Read();
  ClientMetric metric;
  metric.histogram.sample_count = snapshot.count;
  metric.histogram.sample_sum = snapshot.sumSeconds;
  uint64_t cumulative = 0;
  // The snapshot counts each bucket on its own, while Prometheus wants the number of observations
  // up to each bound. Buckets of 4, 2 and 1 thus go out as 4, 6 and 7.
  for (std::size_t i = 0; i < watch::Histogram::kBounds.size(); ++i) {
    cumulative += snapshot.buckets[i];
    metric.histogram.bucket.push_back({cumulative, watch::Histogram::kBounds[i]});
  }
  // The closing +Inf bucket has to equal the sample count. If the bounded buckets add up to 7 and
  // the count is 9, the two observations above the last bound show only here.
  metric.histogram.bucket.push_back({snapshot.count, std::numeric_limits<double>::infinity()});
  return {std::move(name), std::move(help), MetricType::Histogram, {std::move(metric)}};
}

}  // namespace

// Builds the whole page from current readings and compares nothing with an earlier call, unlike
// LocalChecks, which remembers the previous switch sums. Without a store the page is still
// written: the chain's counters are real and the store's figures come from an empty StoreView.
std::string StatusModel::MetricsText() const {
  const device_status_store::DeviceStatusStore* store = Store();
  const StoreView view = store != nullptr ? ReadStore(*store) : StoreView();
  const watch::Counters c = chain.Read();

  std::vector<MetricFamily> families;
  // The outcomes overlap, because a decoded message was received first. A sum over the label
  // counts such a message twice; compare single outcomes instead.
  families.push_back(
      {"dml_messages_total",
       "Device status messages by outcome: received (body read), decoded, and "
       "refused as bad_request, too_large or busy.",
       MetricType::Counter,
       {Counter(c.received, {{"outcome", "received"}}),
        Counter(c.decoded, {{"outcome", "decoded"}}),
        Counter(c.badRequest, {{"outcome", "bad_request"}}),
        Counter(c.tooLarge, {{"outcome", "too_large"}}), Counter(c.busy, {{"outcome", "busy"}})}});
  families.push_back(
      {"dml_cycles_total", "Calculation cycles run.", MetricType::Counter, {Counter(c.cycles)}});
  families.push_back({"dml_deliveries_total",
                      "Messages to the CIP communicator by outcome.",
                      MetricType::Counter,
                      {Counter(c.delivered, {{"outcome", "succeeded"}}),
                       Counter(c.failed, {{"outcome", "failed"}})}});
  // Each histogram is read here, after the counters in c, while the chain may be running. Figures
  // on one page can therefore stem from slightly different moments.
  families.push_back(Histogram("dml_intake_wait_seconds",
                               "Wait of a decoded message until the loader took it.",
                               chain.intakeWait));
  families.push_back(Histogram("dml_cycle_seconds", "Time of one calculation cycle.", chain.cycle));
  families.push_back(Histogram("dml_translation_seconds",
                               "Time to translate the store into one CIP message.",
                               chain.translation));
  families.push_back(Histogram("dml_delivery_seconds",
                               "Time of one delivery to the CIP communicator.", chain.delivery));
  families.push_back({"dml_requests_waiting",
                      "Decoded messages waiting for the loader now.",
                      MetricType::Gauge,
                      {Gauge(static_cast<double>(c.waiting))}});
  families.push_back({"dml_stored_properties",
                      "Properties in the device status store.",
                      MetricType::Gauge,
                      {Gauge(static_cast<double>(view.storedProperties))}});
  families.push_back({"dml_ring_open",
                      "1 while the ring is open, 0 while it is closed or undetermined.",
                      MetricType::Gauge,
                      {Gauge(view.observed.ring == RingState::kOpen ? 1 : 0)}});
  MetricFamily cpu{"dml_cpu_load_percent",
                   "Five-minute CPU load of the main computer as reported (absent when unknown).",
                   MetricType::Gauge,
                   {}};
  // An unknown load leaves the family without a sample. Writing 0 instead would look like an idle
  // computer.
  if (view.cpuLoad) cpu.metric.push_back(Gauge(*view.cpuLoad));
  families.push_back(std::move(cpu));
  // These counts come from the trust module's audit, not from the chain. One call feeds both
  // families below, so handshakes and requests are reported from the same reading.
  const trust::AuditCounts refusals = trust::CountsSoFar();
  MetricFamily handshakes{"dml_tls_handshake_failures_total",
                          "TLS handshakes that failed, by listener and reason.",
                          MetricType::Counter,
                          {}};
  for (const trust::AuditCount& count : refusals.handshakes) {
    handshakes.metric.push_back(
        Counter(count.count, {{"listener", count.listener}, {"reason", count.reason}}));
  }
  families.push_back(std::move(handshakes));
  MetricFamily refused{"dml_requests_refused_total",
                       "Requests refused for their credential (401, 403), by listener, role and "
                       "reason.",
                       MetricType::Counter,
                       {}};
  for (const trust::AuditCount& count : refusals.requests) {
    refused.metric.push_back(
        Counter(count.count,
                {{"listener", count.listener}, {"role", count.role}, {"reason", count.reason}}));
  }
  families.push_back(std::move(refused));
  // One series per use and subject: when two certificates share both (an old and a new CA of
  // one name during a rotation), the one that expires first.
  std::map<std::pair<std::string, std::string>, std::chrono::system_clock::time_point> expiries;
  // A scrape must not hold two samples with the same name and labels, so certificates are merged
  // by use and subject first. Two client_ca certificates of one subject with 10 and 400 days left
  // become one series, showing the end in 10 days.
  for (const UsedCertificate& used : tls.Certificates()) {
    auto [at, added] =
        expiries.try_emplace({used.use, used.certificate.subject}, used.certificate.notAfter);
    // try_emplace leaves an existing entry as it is, so a repeated key still has to be compared
    // with the new date; the order of the certificates does not matter.
    if (!added) at->second = std::min(at->second, used.certificate.notAfter);
  }
  MetricFamily expiry{"dml_tls_certificate_expiry_timestamp_seconds",
                      "When each loaded certificate expires, in seconds since the epoch, by use "
                      "(server, views, client_ca, cip_ca, cip_client) and subject.",
                      MetricType::Gauge,
                      {}};
  // The map is sorted by use and then subject, which keeps the order of the series steady from one
  // scrape to the next.
  for (const auto& [key, notAfter] : expiries) {
    expiry.metric.push_back(
        Gauge(static_cast<double>(std::chrono::system_clock::to_time_t(notAfter)),
              {{"use", key.first}, {"subject", key.second}}));
  }
  families.push_back(std::move(expiry));
  const ReloadCounts reloads = tls.Reloads();
  families.push_back({"dml_tls_reloads_total",
                      "Reloads of the TLS material and tokens by outcome: taken or refused.",
                      MetricType::Counter,
                      {Counter(reloads.taken, {{"outcome", "taken"}}),
                       Counter(reloads.refused, {{"outcome", "refused"}})}});
  MetricFamily lastReload{"dml_tls_last_reload_timestamp_seconds",
                          "When the last reload was taken and the last one refused, in seconds "
                          "since the epoch (absent until there was one).",
                          MetricType::Gauge,
                          {}};
  // The pairs point into reloads, which lives to the end of the function, so neither optional is
  // copied. In the body, *reload is the optional itself, tested before (*reload)->at reaches into
  // it; an outcome that has not happened gets no sample rather than a time of 0.
  for (const auto& [outcome, reload] :
       {std::pair{"taken", &reloads.lastTaken}, std::pair{"refused", &reloads.lastRefused}}) {
    if (*reload) {
      lastReload.metric.push_back(
          Gauge(std::chrono::duration<double>((*reload)->at.time_since_epoch()).count(),
                {{"outcome", outcome}}));
    }
  }
  families.push_back(std::move(lastReload));
  // The value is a constant 1 and the information sits in the label, so a query can multiply
  // another series by this one to attach the version without changing its value.
  families.push_back({"dml_build_info",
                      "The service's version.",
                      MetricType::Gauge,
                      {Gauge(1, {{"version", DML_VERSION}})}});

  // Families are written in the order in which they were pushed above.
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, families);
  return out.str();
}

}  // namespace app
