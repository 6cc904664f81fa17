#include "app/app.h"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/chain_status.h"
#include "app/cip_client.h"
#include "app/pipeline.h"
#include "app/reload.h"
#include "app/routes.h"
#include "app/security.h"
#include "app/status.h"
#include "app/tls_status.h"
#include "chainmonitoring/setup.h"
#include "config/config.h"
#include "hal_generic/url.h"
#include "logging/logging.h"
#include "rollingstock/rollingstock.h"
#include "support/startup_stop.h"
#include "support/write_all.h"
#include "watch/notify.h"

namespace app {

namespace {

// SIGINT and SIGTERM end the service; SIGHUP reloads its TLS material and tokens.
sigset_t ServiceSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

// Every request waiting at the intake holds a connection, and the usual soft limit of 1024
// descriptors is below what a crowd of publishers needs: take what the hard limit allows, up to
// 65536.
void RaiseDescriptorLimit() {
  constexpr rlim_t kWanted = 65536;
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur >= kWanted) return;
  files.rlim_cur = files.rlim_max == RLIM_INFINITY ? kWanted : std::min(files.rlim_max, kWanted);
  setrlimit(RLIMIT_NOFILE, &files);
}

// The Checkmk local checks beside the heartbeat: the file name starts with its maximum age in
// seconds, so that the agent drops the checks (and they go UNKNOWN) when the service stops
// writing. Three write intervals, and never less than a minute.
std::string LocalChecksFileName(const chainmonitoring::ChainMonitoringConfig& config) {
  const auto interval = std::chrono::duration_cast<std::chrono::seconds>(
                            chainmonitoring::WriterInterval(config.Interval))
                            .count();
  const auto maxAge = std::max<int64_t>(60, interval < INT64_MAX / 3 ? 3 * interval : interval);
  return std::to_string(maxAge) + "_device_monitoring_logic_local.txt";
}

// The password of the CIP URL, decoded and as written (percent-encoded); either may be empty.
std::vector<std::string> UrlSecrets(const std::string& url) {
  const hal_generic::Url parts = hal_generic::ParseUrl(url).url;
  return {parts.password, parts.rawPassword};
}

// The wait for SIGINT or SIGTERM; every SIGHUP meanwhile runs `reload`, between "RELOADING=1"
// and "READY=1" to the service manager. When the service manager wants watchdog pings,
// WATCHDOG=1 is sent every half of its interval as long as every stage of the chain is alive; a
// stage stuck beyond its bounds stops the pings, and the service manager restarts the service.
void WaitForTermination(const sigset_t& signals, const watch::Notifier& notifier,
                        ChainStatus& chain, const std::function<void()>& reload) {
  const auto watchdog = notifier.Watchdog();
  std::optional<timespec> timeout;
  if (notifier.Enabled() && watchdog) {
    const auto period =
        std::max<std::chrono::microseconds>(*watchdog / 2, std::chrono::milliseconds(1));
    timeout.emplace();
    timeout->tv_sec = static_cast<time_t>(period.count() / 1000000);
    timeout->tv_nsec = static_cast<long>(period.count() % 1000000) * 1000;
  }
  for (;;) {
    if (timeout && chain.StuckStage() == nullptr) (void)notifier.Send("WATCHDOG=1");
    const int received =
        timeout ? sigtimedwait(&signals, nullptr, &*timeout) : sigwaitinfo(&signals, nullptr);
    if (received == SIGINT || received == SIGTERM) return;
    if (received == SIGHUP) {
      (void)notifier.Send("RELOADING=1");
      reload();
      (void)notifier.Send("READY=1");
    }
  }
}

}  // namespace

int Main(int argc, char** argv) {
  // A closed stdout or peer must come back as a write error ("Failed to fire hook: ..."), not end
  // the process.
  (void)signal(SIGPIPE, SIG_IGN);  // cannot fail for SIGPIPE
  RaiseDescriptorLimit();

  // 1. The command line, then the configuration file it names.
  std::vector<std::string> args(argv, argv + argc);
  const config::CommandLine commandLine = config::ParseCommandLine(args);
  if (commandLine.exitStatus >= 0) {
    (void)support::WriteAll(STDERR_FILENO, commandLine.stderrText);
    std::_Exit(commandLine.exitStatus);
  }
  const support::Result<std::string> bytes = config::readConfigFile(commandLine.configPath);
  if (!bytes.ok()) {
    logging::Log(logging::Level::Error, bytes.error().message());
    support::StartupStop("unable to read configuration file");
  }
  // 2. Decode it.
  support::Result<config::ServiceConfig> parsed = config::parseConfig(bytes.value());
  if (!parsed.ok()) {
    logging::Log(logging::Level::Error, parsed.error().message());
    support::StartupStop("unable to parse configuration file");
  }
  config::ServiceConfig parsedConfig = std::move(parsed).value();
  // 3. Validate it: the default port and the completeness of the server section.
  if (const support::Error err = config::validateConfig(parsedConfig); !err.ok()) {
    support::StartupStop(err.message());
  }
  // The listeners' certificates, keys, CAs, CRLs and tokens: a file that does not load, or a
  // secret that others may read, stops the start.
  support::Result<ServiceSecurity> loadedSecurity = LoadSecurity(parsedConfig.DeviceStatusServer);
  if (!loadedSecurity.ok()) {
    logging::Log(logging::Level::Error, loadedSecurity.error().message());
    support::StartupStop("unable to load the listeners' TLS and access files");
  }
  // Kept for the life of the process (the listeners use it).
  static const ServiceSecurity* const security =
      new ServiceSecurity(std::move(loadedSecurity).value());
  // The CIP client's TLS and token, checked as the listeners' files are.
  support::Result<hal_generic::Credentials> loadedCip =
      LoadCipCredentials(parsedConfig.CipCommunicator);
  if (!loadedCip.ok()) {
    logging::Log(logging::Level::Error, loadedCip.error().message());
    support::StartupStop("unable to load the CIP communicator's TLS and token files");
  }
  // Kept for the life of the process (the HAL sender reads it); a reload replaces its value.
  static auto* const cip = new support::Current<hal_generic::Credentials>(
      std::make_shared<const hal_generic::Credentials>(std::move(loadedCip).value()));
  // 4. Logging as configured.
  logging::InitLogger(parsedConfig.LoggingConfig);

  // 5. The train's identity, read once, and the train-type gate.
  const rollingstock::Identity train = rollingstock::ReadIdentity();
  if (!train.trainType) logging::Fatal("no ZUMI_RSU_VRK_TYPE defined");
  if (*train.trainType != "TAVO") {
    logging::Info("This service is not available for traintype {}", *train.trainType);
    return 0;
  }

  // The operator's views: counters of the chain, its recent transitions, and the Checkmk local
  // checks written beside the heartbeat. The CIP URL's password and the CIP token are shown by
  // none of them.
  std::vector<std::string> secrets = UrlSecrets(parsedConfig.CipCommunicator.CipCommunicatorURL);
  secrets.push_back(cip->Get()->bearerToken);
  // Each kept for the life of the process.
  auto* chain = new ChainStatus();
  auto* tls = new TlsStatus(chain->Chain().history);
  auto* status = new StatusModel(chain->Chain(), *tls, {}, {},
                                 parsedConfig.DataStore.StaleDataThreshold, std::move(secrets));
  status->SetSecurity(security);
  std::vector<UsedCertificate> certificates = ListenerCertificates(*security);
  AddCipCertificates(*cip->Get(), certificates);
  tls->SetCertificates(std::move(certificates));
  chainmonitoring::GetInstance().AddSpoolFile(
      LocalChecksFileName(parsedConfig.ChainMonitoringConfig),
      [status] { return status->LocalChecks(); });

  // 6. The chain monitoring writer. Its thread and every later one keep SIGINT, SIGTERM and
  // SIGHUP blocked, so that the signals reach only the main task: with their default effect until
  // step 7, then as items for the wait of step 11.
  const sigset_t signals = ServiceSignals();
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &signals, &previous);
  const support::Error monitoringErr =
      chainmonitoring::setupChainMonitoring(parsedConfig.ChainMonitoringConfig);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (!monitoringErr.ok()) {
    logging::WithError(monitoringErr).Fatal("failed to start the chain monitoring writer");
  }

  // 7. From here on SIGINT, SIGTERM and SIGHUP are only delivered to the wait below.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  // 8. The processing chain. The listeners keep what they serve with in `listeners`, where a
  // reload replaces it.
  auto* listeners = new ServiceListeners();  // kept for the life of the process
  if (const support::Error err =
          StartPipeline(parsedConfig, train, *security, *chain, *status, cip, listeners);
      !err.ok()) {
    logging::WithError(err).Fatal("failed to start the processing chain");
  }

  // 9./10. The rolling-stock number, then the start line.
  if (!train.number) support::StartupStop("No ZUMI_RSU_NR defined");
  logging::Info("Started device_monitoring_logic on RSU {} {}", *train.trainType, *train.number);
  const watch::Notifier notifier = watch::Notifier::FromEnvironment();
  (void)notifier.Send("READY=1");

  // 11. Wait for the first SIGINT or SIGTERM, pinging the service manager's watchdog meanwhile.
  // Each SIGHUP reloads the TLS material and tokens of the listeners and the CIP client from the
  // files that the configuration read at start names (the configuration file is not read again);
  // the views show its outcome and, once taken, the certificates now in use.
  WaitForTermination(signals, notifier, *chain, [&parsedConfig, listeners, tls] {
    const ReloadOutcome outcome = ReloadTlsMaterial(parsedConfig, *listeners, *cip);
    if (outcome.ok) {
      std::vector<UsedCertificate> certificates = ListenerCertificates(*listeners);
      AddCipCertificates(*cip->Get(), certificates);
      tls->SetCertificates(std::move(certificates));
    }
    tls->RecordReload(outcome);
  });

  // 12. Nothing is drained or closed: the process ends here.
  logging::Info("Shutting down");
  (void)notifier.Send("STOPPING=1");
  std::_Exit(0);
}

}  // namespace app
