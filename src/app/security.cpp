/*
 * Loads what protects each listener and decides requests by it. LoadSecurity turns the
 * configuration into one ListenerSecurity for the main listener and, when configured, one for the
 * views, stopping at the first error. SecurityWarnings inspects the loaded result without changing
 * it. At run time Guarded maps a request's path to a role, asks the listener's access for a
 * verdict, and either answers with a refusal or passes the request to the router.
 */
#include "app/security.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <utility>

#include "trust/audit.h"

namespace app {

namespace {

constexpr std::size_t kMaxAuditedPath = 256;

// Returns a complete listener or the first error, TLS before access. The prefix in where tells the
// loaders which section they read: the views' TLS is loaded as "device_status_server.views.tls".
support::Result<ListenerSecurity> LoadListener(std::string name, int64_t port, std::string address,
                                               const std::optional<config::TlsConfig>& tls,
                                               const std::optional<config::AccessConfig>& access,
                                               const std::string& where) {
  // The last three members start empty: no TLS, no access and no roles. The roles are left for
  // LoadSecurity, which knows whether the views have their own listener.
  ListenerSecurity listener{std::move(name), port, std::move(address), std::nullopt, {}, {}};
  if (tls) {
    // The TLS module is asked for only inside this branch, so a plain HTTP listener starts without
    // it.
    const support::Result<const trust::TlsModule*> module = trust::LoadTlsModule();
    if (!module.ok()) return module.error();
    support::Result<trust::ListenerTls> loaded =
        module.value()->loadServerTls(*tls, where + ".tls");
    if (!loaded.ok()) return loaded.error();
    listener.tls = std::move(loaded).value();
  }
  if (access) {
    support::Result<trust::Access> loaded = trust::Access::Load(*access, where + ".access");
    if (!loaded.ok()) return loaded.error();
    listener.access = std::move(loaded).value();
  }
  return listener;
}

bool Loopback(const std::string& address) {
  boost::system::error_code ec;
  const boost::asio::ip::address ip = boost::asio::ip::make_address(address, ec);
  return !ec && ip.is_loopback();
}

http::Response Refusal(trust::Verdict verdict) {
  http::Response response;
  response.set(http::beast_http::field::content_type, "text/plain; charset=utf-8");
  // kNotGranted means the credential was recognised but lacks the role, so sending another try
  // with it is pointless: 403. Every other verdict becomes 401 with the challenge header that HTTP
  // requires for that status.
  if (verdict == trust::Verdict::kNotGranted) {
    response.result(http::beast_http::status::forbidden);
    response.body() = "forbidden\n";
  } else {
    response.result(http::beast_http::status::unauthorized);
    response.set(http::beast_http::field::www_authenticate, "Bearer");
    response.body() = "unauthorized\n";
  }
  return response;
}

}  // namespace

support::Result<ServiceSecurity> LoadSecurity(const config::DeviceStatusServerConfig& section) {
  support::Result<ListenerSecurity> main =
      LoadListener("main", section.Port, "", section.Tls, section.Access, "device_status_server");
  if (!main.ok()) return main.error();
  ServiceSecurity security{std::move(main).value(), std::nullopt};
  // The main listener takes the read role only when no views listener exists. These lists must
  // match the routes NewServiceRouter is given, because Guarded checks a role only if it is listed
  // here.
  security.main.roles = {trust::Role::kPublish};
  if (!section.Views) security.main.roles.push_back(trust::Role::kRead);
  if (section.Views) {
    const config::ViewsConfig& views = *section.Views;
    support::Result<ListenerSecurity> loaded =
        LoadListener("views", views.Port, views.Address.empty() ? "127.0.0.1" : views.Address,
                     views.Tls, views.Access, "device_status_server.views");
    if (!loaded.ok()) return loaded.error();
    security.views = std::move(loaded).value();
    security.views->roles = {trust::Role::kRead};
  }
  return security;
}

std::vector<std::string> SecurityWarnings(const ServiceSecurity& security) {
  std::vector<std::string> warnings;
  const auto now = std::chrono::system_clock::now();
  for (const ListenerSecurity* listener :
       {&security.main, security.views ? &*security.views : nullptr}) {
    if (listener == nullptr) continue;
    bool tokens = false;
    // One role with at least one token is enough; a role without grants yields a null pointer and
    // adds nothing.
    for (const trust::Role role : {trust::Role::kPublish, trust::Role::kRead}) {
      const trust::Grants* grants = listener->access.Of(role);
      tokens = tokens || (grants != nullptr && !grants->tokens.empty());
    }
    if (tokens && !listener->tls && !Loopback(listener->address)) {
      warnings.push_back("listener " + listener->name +
                         ": bearer tokens are accepted over plain HTTP, where anyone on the "
                         "network can read them; configure tls");
    }
    if (!listener->tls) continue;
    const trust::ListenerTls& tls = *listener->tls;
    // A CRL that states no next update cannot be overdue and gives no warning.
    if (tls.crl && tls.crl->nextUpdate && *tls.crl->nextUpdate < now) {
      warnings.push_back("listener " + listener->name + ": crl_file " + tls.crl->file +
                         " is past its next update; it still applies until it is replaced");
    }
    // The listener's own chain and the CAs for client certificates are checked alike, since either
    // one running out makes handshakes fail.
    std::vector<trust::CertificateInfo> certificates = tls.chain;
    certificates.insert(certificates.end(), tls.clientCas.begin(), tls.clientCas.end());
    for (const trust::CertificateInfo& certificate : certificates) {
      if (certificate.notAfter - now < kExpiryWarning) {
        // Whole days, rounded down: 60 hours left are reported as 2 days.
        const auto days =
            std::chrono::duration_cast<std::chrono::hours>(certificate.notAfter - now).count() / 24;
        warnings.push_back(
            "listener " + listener->name + ": the certificate " + certificate.subject + " of " +
            certificate.file +
            (days < 0 ? " has expired" : " expires in " + std::to_string(days) + " days"));
      }
    }
  }
  return warnings;
}

// Matches exact paths, so "/status/" has no role. A route added to NewServiceRouter that needs
// protection must be added here too, because Guarded passes a path without a role straight to the
// router.
std::optional<trust::Role> RoleOfPath(std::string_view path) {
  if (path == "/devicestatus") return trust::Role::kPublish;
  if (path == "/status" || path == "/" || path == "/metrics") return trust::Role::kRead;
  return std::nullopt;
}

http::Handler Guarded(const http::Router& router, const CurrentListener& current) {
  return [&router, &current](http::Request r,
                             http::Exchange& exchange) -> boost::asio::awaitable<http::Response> {
    // One lock and one shared_ptr copy a request: a reload between two requests of a connection
    // applies to the second.
    const std::shared_ptr<const ListenerSecurity> listener = current.Get();
    if (listener->access.Configured()) {
      const std::string_view path = http::TargetPath(r.target());
      const std::optional<trust::Role> role = RoleOfPath(path);
      // A role this listener does not serve is let through on purpose: with separate views,
      // "/status" on the main listener reaches a router that has no such route, and no credential
      // is asked for.
      if (role && std::find(listener->roles.begin(), listener->roles.end(), *role) !=
                      listener->roles.end()) {
        const http::Peer& peer = exchange.Sender();
        // A missing header reads as an empty string, so Decide is called in that case too and can
        // still go by the names in the client certificate.
        const auto authorization = r[http::beast_http::field::authorization];
        const trust::Verdict verdict =
            listener->access.Decide(*role, peer.certificateNames,
                                    std::string_view(authorization.data(), authorization.size()));
        if (verdict != trust::Verdict::kGranted) {
          http::Response refusal = Refusal(verdict);
          // The path is the client's: the log line keeps at most kMaxAuditedPath bytes of it.
          trust::AuditRequest({listener->name, peer.address, path.substr(0, kMaxAuditedPath), *role,
                               verdict, refusal.result_int(), peer.subject});
          co_return refusal;
        }
      }
    }
    // The path and the authorization are views into the request, so the request may be moved only
    // here, after their last use.
    co_return co_await router.Serve(std::move(r), exchange);
  };
}

}  // namespace app
