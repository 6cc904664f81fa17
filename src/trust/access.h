#pragma once
// Who may use a listener's routes. Each route belongs to a role (publish, read) or to none (the
// probes); a role is open to everyone or granted to
// - a client certificate name: the connection's verified client certificate carries it (a DNS or
//   URI subject alternative name, or the common name when it has none; "*.rest" matches one
//   label in front of rest), or
// - a token: the request says "Authorization: Bearer <token>" with a token of one of the role's
//   token files.
// Either one grants the role. A token that none of the listener's files holds (or another
// scheme) is refused as unknown, even beside a certificate that would grant the role, so that a
// publisher's misconfiguration shows at once.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/service_config.h"
#include "support/error.h"

namespace trust {

enum class Role { kPublish, kRead };
std::string_view RoleName(Role role);  // "publish", "read"

struct Grants {
  bool open = false;
  std::vector<std::string> clientNames;
  std::vector<std::string> tokens;  // compared in time that does not depend on their bytes
};

// Whether a granted name matches a certificate's name: exactly (ASCII letters in any case), or,
// for a grant "*.rest", a name of one more label in front of rest.
bool NameMatches(std::string_view grant, std::string_view name);

enum class Verdict { kGranted, kNoCredential, kUnknownToken, kNotGranted };
// The refusal's metric label and readable reason: "no_credential", "unknown_token",
// "not_granted".
std::string_view VerdictLabel(Verdict verdict);
std::string_view VerdictReason(Verdict verdict);

class Access {
 public:
  // Every role open: a listener without an access section.
  Access() = default;

  // Reads the token files (each token at least kMinTokenLength characters, the files readable by
  // no other user). `where` names the section in error texts.
  static support::Result<Access> Load(const config::AccessConfig& config, std::string_view where);

  bool Configured() const { return configured; }
  // The grants of a role; nullptr when this listener's access does not give the role (nobody
  // has it) or has no access section (everyone has it: see Decide).
  const Grants* Of(Role role) const;

  // Decides one request: the names of the connection's verified client certificate (empty
  // without one) and the request's Authorization value (empty without one).
  Verdict Decide(Role role, const std::vector<std::string>& certificateNames,
                 std::string_view authorization) const;

 private:
  bool configured = false;
  std::optional<Grants> publish, read;
  std::vector<std::string> everyToken;  // of every role of this listener
};

}  // namespace trust
