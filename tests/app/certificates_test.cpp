// The certificates in use and the reloads of the TLS material as the views show them: the state
// by days left, /status, /metrics, the Checkmk local check and the history; and a certificate of
// the test PKI 20 days from its end, read by the TLS module.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../support/expect_ok.h"
#include "app/security.h"
#include "app/status.h"
#include "config/config.h"
#include "support/rfc3339.h"
#include "test_pki.h"
#include "test_views.h"

namespace app {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
namespace json = boost::json;
using Time = std::chrono::system_clock::time_point;

const Time kNow = Time() + std::chrono::days(20000) + 5h;  // 2024-10-04T05:00:00Z
constexpr std::chrono::days kDay(1);

// The file path is made up from the subject and no file is read, so equal subjects also give equal
// paths. Braced initialisers run left to right: the path is built before the move empties subject.
UsedCertificate Used(std::string use, std::string subject, Time notAfter) {
  return {std::move(use), {"/etc/zumi/tls/" + subject + ".crt", std::move(subject), notAfter}};
}

// The "TLS certificates" line of the local checks, without its line feed; empty when none.
std::string CheckLine(StatusModel& model, Time now) {
  // Asking for the local checks also records expiry crossings in the history, which the tests
  // further down rely on.
  std::istringstream lines(model.LocalChecks(now));
  for (std::string line; std::getline(lines, line);) {
    if (line.find("\"TLS certificates\"") != std::string::npos) return line;
  }
  return {};
}

// The texts of one kind of transition, oldest first as the history keeps them.
std::vector<std::string> History(const TestViews& views, const std::string& kind) {
  std::vector<std::string> texts;
  for (const watch::Transition& t : views.chain.history.Read()) {
    if (t.kind == kind) texts.push_back(t.text);
  }
  return texts;
}

// Each row sets the time left and expects the day count, the state and the complete check line.
// The rows lie close to the limits: 31 days and 1 hour is fine while 30 days and 23 hours warns, 8
// days warns while 7 days and 23 hours is critical, and 1 second is critical while 0 seconds is
// expired.
TEST(CertificateExpiry, StateByDaysLeft) {
  struct Case {
    std::chrono::system_clock::duration left;
    int64_t days;
    Expiry expiry;
    std::string line;
  };
  // The line begins with the check's status: 0 for ok, 1 for warn, and 2 for both critical and
  // expired. One hour past the end counts as -1 day, because rounding goes down and not towards
  // zero.
  const Case cases[] = {
      {31 * kDay + 1h, 31, Expiry::kOk,
       R"(0 "TLS certificates" days_left=31 1 certificate, each with more than 30 days left; )"
       R"(next to expire: CN=a (server) 31 days left)"},
      // Days are whole days rounded down: 30 days and 23 hours is 30 days, within 30 days.
      {30 * kDay + 23h, 30, Expiry::kWarn,
       R"(1 "TLS certificates" days_left=30 CN=a (server) 30 days left)"},
      {20 * kDay + 1h, 20, Expiry::kWarn,
       R"(1 "TLS certificates" days_left=20 CN=a (server) 20 days left)"},
      {8 * kDay, 8, Expiry::kWarn, R"(1 "TLS certificates" days_left=8 CN=a (server) 8 days left)"},
      {7 * kDay + 23h, 7, Expiry::kCrit,
       R"(2 "TLS certificates" days_left=7 CN=a (server) 7 days left)"},
      {25h, 1, Expiry::kCrit, R"(2 "TLS certificates" days_left=1 CN=a (server) 1 day left)"},
      {1s, 0, Expiry::kCrit, R"(2 "TLS certificates" days_left=0 CN=a (server) 0 days left)"},
      {0s, 0, Expiry::kExpired, R"(2 "TLS certificates" days_left=0 CN=a (server) expired)"},
      {-1h, -1, Expiry::kExpired, R"(2 "TLS certificates" days_left=-1 CN=a (server) expired)"},
      {-400 * kDay, -400, Expiry::kExpired,
       R"(2 "TLS certificates" days_left=-400 CN=a (server) expired)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // The two functions are tested by themselves before the line built from them, so a failure
    // shows which part is wrong. Fresh views for each row keep one row's certificates and records
    // out of the next.
    EXPECT_EQ(DaysLeft(kNow + c.left, kNow), c.days);
    EXPECT_EQ(ExpiryOf(kNow + c.left, kNow), c.expiry);
    TestViews views;
    views.tls.SetCertificates({Used("server", "CN=a", kNow + c.left)});
    EXPECT_EQ(CheckLine(views.model, kNow), c.line);
  }
}

TEST(CertificateExpiry, TheCheckNamesEveryCertificateWithinThirtyDaysNearestFirst) {
  TestViews views;
  EXPECT_EQ(CheckLine(views.model, kNow), "") << "no certificate loaded: no TLS to watch";
  // Taken while no certificate is set, to show below that the new line leaves the text before it
  // unchanged.
  const std::string before = views.model.LocalChecks(kNow);

  // Set farthest end first, at 900, 20 and 3 days. The expected line turns the order round, leaves
  // out the one at 900 days, and takes both its status 2 and days_left=3 from the nearest.
  views.tls.SetCertificates({Used("client_ca", "CN=dml test CA", kNow + 900 * kDay),
                             Used("views", "CN=views.unit.local", kNow + 20 * kDay + 1h),
                             Used("server", "CN=server.unit.local", kNow + 3 * kDay + 1h)});
  EXPECT_EQ(CheckLine(views.model, kNow),
            R"(2 "TLS certificates" days_left=3 CN=server.unit.local (server) 3 days left, )"
            R"(CN=views.unit.local (views) 20 days left)");
  // The one line is added after the services that were there.
  EXPECT_EQ(views.model.LocalChecks(kNow).substr(0, before.size()), before);
}

TEST(CertificateExpiry, StatusShowsEachCertificateAndTheThresholds) {
  TestViews views;
  // Without TLS the object is still there, with its thresholds, an empty list, zero counts and
  // nulls, so a reader of the JSON finds the same keys in either case.
  EXPECT_EQ(json::parse(views.model.StatusJson(kNow)).at("tls"), json::parse(R"({
    "warnDays": 30, "critDays": 7, "certificates": [],
    "reloads": {"taken": 0, "refused": 0, "last": null, "lastFailed": null}})"));

  const Time notAfter = kNow + 20 * kDay + 1h;
  // The first and third entries are equal in use, file, subject and end, and are shown as one. The
  // order given is kept: the server certificate stays first although the CA's has already expired.
  views.tls.SetCertificates({Used("server", "CN=server.unit.local", notAfter),
                             Used("cip_ca", "CN=cip CA", kNow - 2h),
                             Used("server", "CN=server.unit.local", notAfter)});  // given twice
  const json::value tls = json::parse(views.model.StatusJson(kNow)).at("tls");
  const json::array& certificates = tls.at("certificates").as_array();
  ASSERT_EQ(certificates.size(), 2u) << tls;
  // Compared as a whole object, so a field added, dropped or renamed fails here; the order of the
  // keys does not matter.
  EXPECT_EQ(certificates[0], (json::value{{"use", "server"},
                                          {"subject", "CN=server.unit.local"},
                                          {"file", "/etc/zumi/tls/CN=server.unit.local.crt"},
                                          {"notAfter", support::FormatRfc3339UtcMillis(notAfter)},
                                          {"daysLeft", 20},
                                          {"state", "warn"}}));
  // Two hours past the end rounds down to -1.
  EXPECT_EQ(certificates[1].at("daysLeft"), -1);
  EXPECT_EQ(certificates[1].at("state"), "expired");
}

TEST(CertificateExpiry, MetricsGiveEachExpiryByUseAndSubject) {
  TestViews views;
  // A fixed number of seconds, so that the expected samples can be written out: 10 days add 864000
  // and give 1800863999, 100 days add 8640000 and give 1808639999.
  const Time first = std::chrono::system_clock::from_time_t(1799999999);
  views.tls.SetCertificates({
      Used("server", R"(CN=a "quoted" \ name)", first),
      Used("client_ca", "CN=dml test CA", first + 100 * kDay),
      // The same use and subject again (a CA being replaced): the series gives the earlier end.
      Used("client_ca", "CN=dml test CA", first + 10 * kDay),
  });
  const std::string text = views.model.MetricsText();
  EXPECT_THAT(text, HasSubstr("# TYPE dml_tls_certificate_expiry_timestamp_seconds gauge\n"));
  // Quotes and backslashes in a label value must be escaped, or the subject would break the line
  // of the metrics text.
  EXPECT_THAT(text, HasSubstr("dml_tls_certificate_expiry_timestamp_seconds{use=\"server\","
                              "subject=\"CN=a \\\"quoted\\\" \\\\ name\"} 1799999999\n"));
  EXPECT_THAT(text, HasSubstr("dml_tls_certificate_expiry_timestamp_seconds{use=\"client_ca\","
                              "subject=\"CN=dml test CA\"} 1800863999\n"));
  // The later end must be absent altogether: two samples with the same name and labels would clash
  // in one scrape.
  EXPECT_THAT(text, Not(HasSubstr("1808639999")));
  EXPECT_THAT(text, HasSubstr("dml_tls_reloads_total{outcome=\"taken\"} 0\n"));
  // Before any reload the counters stand at 0, but the time has no sample, since a 0 there would
  // read as a reload in 1970. The brace in the pattern limits the check to samples.
  EXPECT_THAT(text, Not(HasSubstr("dml_tls_last_reload_timestamp_seconds{")));
}

TEST(CertificateExpiry, ReloadsShowInStatusMetricsAndHistory) {
  TestViews views;
  const Time refusedAt = std::chrono::system_clock::from_time_t(1790000000);
  const Time takenAt = refusedAt + 60s;
  // A refusal first and a success 60 seconds later, so that `last` and `lastFailed` have to come
  // from different reloads.
  views.tls.RecordReload(
      {refusedAt, false, 0, "/etc/zumi/tls/server.key: the key does not match the certificate"});
  views.tls.RecordReload({takenAt, true, 7, ""});

  const json::value reloads = json::parse(views.model.StatusJson(kNow)).at("tls").at("reloads");
  EXPECT_EQ(reloads.at("taken"), 1);
  EXPECT_EQ(reloads.at("refused"), 1);
  // The empty error text of a successful reload is shown as null, not as an empty string.
  EXPECT_EQ(reloads.at("last"), (json::value{{"at", support::FormatRfc3339UtcMillis(takenAt)},
                                             {"ok", true},
                                             {"files", 7},
                                             {"error", nullptr}}));
  // The success that followed does not clear the earlier refusal.
  EXPECT_EQ(reloads.at("lastFailed"),
            (json::value{{"at", support::FormatRfc3339UtcMillis(refusedAt)},
                         {"error",
                          "/etc/zumi/tls/server.key: the key does not match the "
                          "certificate"}}));

  const std::string metrics = views.model.MetricsText();
  EXPECT_THAT(metrics, HasSubstr("dml_tls_reloads_total{outcome=\"taken\"} 1\n"));
  EXPECT_THAT(metrics, HasSubstr("dml_tls_reloads_total{outcome=\"refused\"} 1\n"));
  // Each outcome keeps its own time: 1790000000 for the refusal and 60 more for the success.
  EXPECT_THAT(metrics, HasSubstr("dml_tls_last_reload_timestamp_seconds{outcome=\"taken\"} "
                                 "1790000060\n"));
  EXPECT_THAT(metrics, HasSubstr("dml_tls_last_reload_timestamp_seconds{outcome=\"refused\"} "
                                 "1790000000\n"));

  EXPECT_THAT(History(views, "reload"),
              ElementsAre("TLS material reload refused: /etc/zumi/tls/server.key: the key does "
                          "not match the certificate",
                          "TLS material reloaded, 7 files"));
}

TEST(CertificateExpiry, EachCrossingIsRecordedOnce) {
  TestViews views;
  // At kNow this leaves 31 days and 1 hour, just outside the warning range, so the first check
  // records nothing.
  const UsedCertificate server = Used("server", "CN=server.unit.local", kNow + 31 * kDay + 1h);
  views.tls.SetCertificates({server});
  views.model.LocalChecks(kNow);
  EXPECT_THAT(History(views, "certificate"), ElementsAre());

  // These leave 30 days and 1 hour, 30 days, and 29 days and 1 hour. The first crosses the limit
  // and is recorded; the other two are in the same range and add nothing.
  for (const Time now : {kNow + kDay, kNow + kDay + 1h, kNow + 2 * kDay})
    views.model.LocalChecks(now);
  // A reload that keeps the certificate keeps what was recorded of it.
  views.tls.SetCertificates({server, Used("client_ca", "CN=dml test CA", kNow + 900 * kDay)});
  // 28 days and 1 hour are left. A second entry here would mean that setting the certificates
  // again had lost what was recorded.
  views.model.LocalChecks(kNow + 3 * kDay);
  EXPECT_THAT(History(views, "certificate"),
              ElementsAre("certificate CN=server.unit.local (server) expires in 30 days"));

  // 7 days and 1 hour are left, which is critical and gives the second entry.
  views.model.LocalChecks(kNow + 24 * kDay);
  // Back at 21 days and 1 hour the state is warn again, yet neither this step nor the return to
  // critical may record a crossing twice.
  views.model.LocalChecks(kNow + 10 * kDay);  // a clock set back, then forward again
  views.model.LocalChecks(kNow + 25 * kDay);
  // 23 hours past the end: the third entry. The check a day later finds it expired still and adds
  // none.
  views.model.LocalChecks(kNow + 32 * kDay);
  views.model.LocalChecks(kNow + 33 * kDay);
  EXPECT_THAT(History(views, "certificate"),
              ElementsAre("certificate CN=server.unit.local (server) expires in 30 days",
                          "certificate CN=server.unit.local (server) expires in 7 days",
                          "certificate CN=server.unit.local (server) expired"));

  // The renewed certificate is another one: recorded when it comes near its own end.
  views.tls.SetCertificates({Used("server", "CN=server.unit.local", kNow + 64 * kDay + 1h)});
  // The new end is 31 days and 1 hour away here, so the count stays at 3. A day later it is 30
  // days and 1 hour away, and the fourth entry appears although use and subject are those of the
  // old certificate.
  views.model.LocalChecks(kNow + 33 * kDay);
  EXPECT_EQ(History(views, "certificate").size(), 3u);
  views.model.LocalChecks(kNow + 34 * kDay);
  EXPECT_EQ(History(views, "certificate").size(), 4u);
  EXPECT_EQ(History(views, "certificate").back(),
            "certificate CN=server.unit.local (server) expires in 30 days");
}

// A reload runs on the main thread while the views are built on the loop and the local checks on
// the spool writer's thread (the thread sanitizer build checks this).
TEST(CertificateExpiry, ReloadsWhileTheViewsAreBuilt) {
  // Declared before the threads, which hold references to it, and used by them until the joins
  // below.
  TestViews views;
  std::thread reloads([&views] {
    for (int i = 0; i < 200; ++i) {
      // Subject and end differ in each round, so the readers meet a changing list instead of the
      // same one set again.
      views.tls.SetCertificates({Used("server", "CN=s" + std::to_string(i), kNow + i * kDay)});
      views.tls.RecordReload({kNow, i % 2 == 0, 3, i % 2 == 0 ? "" : "bad"});
    }
  });
  std::thread checks([&views] {
    for (int i = 0; i < 200; ++i) views.model.LocalChecks(kNow);
  });
  for (int i = 0; i < 200; ++i) {
    // While the other threads run, the numbers can be anything in between, so just the presence of
    // the fields is checked.
    EXPECT_THAT(views.model.StatusJson(kNow), HasSubstr("\"reloads\""));
    EXPECT_THAT(views.model.MetricsText(), HasSubstr("dml_tls_reloads_total"));
  }
  // Joined before the last check, which needs the final count: of the 200 reloads the even ones,
  // 100, were taken.
  reloads.join();
  checks.join();
  EXPECT_THAT(views.model.MetricsText(),
              HasSubstr("dml_tls_reloads_total{outcome=\"taken\"} 100\n"));
}

// soon.crt, made to expire in 20 days, as both listeners load it and the views show it.
TEST(CertificateExpiry, ACertificateTwentyDaysFromItsEndIsAWarning) {
  // Stops the test when there is no test PKI; the paths below would otherwise start at the root
  // directory.
  ASSERT_FALSE(TestPki().empty());
  const std::string pki = TestPki();
  // The configuration is YAML, so the indentation inside the raw strings is part of its meaning.
  // The two listeners use different certificates but the same CA file.
  support::Result<config::ServiceConfig> parsed = config::parseConfig(R"(
device_status_server:
  port: 5015
  address: 0.0.0.0
  tls:
    certificate_file: )" + pki + R"(/soon.crt
    key_file: )" + pki + R"(/soon.key
    client_ca_file: )" + pki + R"(/ca.crt
  views:
    port: 5017
    tls:
      certificate_file: )" + pki + R"(/server.crt
      key_file: )" + pki + R"(/server.key
      client_ca_file: )" + pki + R"(/ca.crt
)");
  ASSERT_OK(parsed);
  support::Result<ServiceSecurity> security = LoadSecurity(parsed.value().DeviceStatusServer);
  ASSERT_OK(security);

  // Each listener gives its own certificate and then its client CA, so the shared CA is listed
  // twice here. The model merges the two, which leaves the three entries checked below.
  const std::vector<UsedCertificate> used = ListenerCertificates(security.value());
  std::vector<std::string> uses;
  for (const UsedCertificate& u : used) uses.push_back(u.use + " " + u.certificate.subject);
  EXPECT_THAT(uses, ElementsAre("server CN=localhost", "client_ca CN=dml test CA",
                                "views CN=localhost", "client_ca CN=dml test CA"));

  TestViews views;
  views.tls.SetCertificates(used);
  // The real clock and not kNow, because the certificate's end was set from the time the PKI was
  // made.
  const auto now = std::chrono::system_clock::now();
  // Made a moment ago, valid for 20 days: 19 whole days are left.
  EXPECT_EQ(CheckLine(views.model, now),
            R"(1 "TLS certificates" days_left=19 CN=localhost (server) 19 days left)");
  const json::value tls = json::parse(views.model.StatusJson(now)).at("tls");
  const json::array& shown = tls.at("certificates").as_array();
  ASSERT_EQ(shown.size(), 3u) << "the client CAs of both listeners are one file";
  EXPECT_EQ(shown[0].at("use"), "server");
  EXPECT_EQ(shown[0].at("file"), json::value(pki + "/soon.crt"));
  EXPECT_EQ(shown[0].at("daysLeft"), 19);
  EXPECT_EQ(shown[0].at("state"), "warn");
  // The CA and the views' certificate are ok, which is why the check line above names the server's
  // alone.
  EXPECT_EQ(shown[1].at("state"), "ok");
  EXPECT_EQ(shown[2].at("use"), "views");
  // The text gives the days left when the crossing was noticed, 19, and not the limit of 30.
  // Reading the status after the local check adds no second entry.
  EXPECT_THAT(History(views, "certificate"),
              ElementsAre("certificate CN=localhost (server) expires in 19 days"));
  // Checked up to the value, which depends on when the PKI was made.
  EXPECT_THAT(views.model.MetricsText(),
              HasSubstr("dml_tls_certificate_expiry_timestamp_seconds{use=\"server\","
                        "subject=\"CN=localhost\"} "));
}

}  // namespace
}  // namespace app
