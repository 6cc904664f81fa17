/*
 * Turns the CIP section of the configuration into the credentials the HTTP sender works with. TLS
 * material and bearer token are independent and optional, so a section with neither yields empty
 * credentials and still succeeds. The first part that fails ends the load with its error, and no
 * half-filled credentials get out.
 */
#include "app/cip_client.h"

#include <utility>
#include <vector>

#include "hal_generic/url.h"
#include "trust/files.h"

namespace app {

support::Result<hal_generic::Credentials> LoadCipCredentials(
    const config::CipCommunicatorConfig& section) {
  hal_generic::Credentials cip;
  if (section.Tls) {
    const support::Result<const trust::TlsModule*> module = trust::LoadTlsModule();
    if (!module.ok()) return module.error();
    const std::string host = hal_generic::ParseUrl(section.CipCommunicatorURL).url.host;
    support::Result<trust::ClientTls> loaded =
        module.value()->loadClientTls(*section.Tls, host, "cip_communicator_config.tls");
    if (!loaded.ok()) return loaded.error();
    cip.tls = std::make_shared<const trust::ClientTls>(std::move(loaded).value());
  }
  if (!section.TokenFile.empty()) {
    // The communicator chooses its token: no minimum length.
    support::Result<std::vector<std::string>> tokens = trust::ReadTokenFile(section.TokenFile, 0);
    if (!tokens.ok()) {
      return support::Error::Format("cip_communicator_config: token_file {}",
                                    tokens.error().message());
    }
    // front() needs at least one token in the list that a successful read returns.
    cip.bearerToken = std::move(tokens.value().front());
  }
  return cip;
}

}  // namespace app
