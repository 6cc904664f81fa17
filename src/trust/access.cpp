/*
 * Decides whether a caller may act in a role, by bearer token or by the names in its certificate.
 * Access::Load turns the configuration into one optional set of grants per role and also gathers
 * the tokens of both roles in one list. Access::Decide uses that list to tell a token nobody knows
 * from one that is valid but belongs to the other role.
 */
#include "trust/access.h"

#include <algorithm>
#include <utility>

#include "trust/files.h"

namespace trust {

namespace {

// Whether the presented text equals the token, in time that depends on the token's length only:
// every byte is looked at, wherever the first difference is.
bool SameToken(std::string_view token, std::string_view presented) {
  // Differing lengths set a bit at once, and since bits are only ever added, the filler used below
  // for missing bytes cannot turn the result into a match.
  unsigned int difference = token.size() == presented.size() ? 0 : 1;
  for (std::size_t i = 0; i < token.size(); ++i) {
    const char other = i < presented.size() ? presented[i] : '\0';
    difference |= static_cast<unsigned char>(token[i] ^ other);
  }
  return difference == 0;
}

// Every token is compared, whether or not an earlier one matched.
bool Holds(const std::vector<std::string>& tokens, std::string_view presented) {
  bool found = false;
  for (const std::string& token : tokens) found |= SameToken(token, presented);
  return found;
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFolded(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return Lower(x) == Lower(y); });
}

// The token of "Bearer <token>" (the scheme in any letter case); nullopt for another scheme.
std::optional<std::string_view> BearerToken(std::string_view authorization) {
  constexpr std::string_view kScheme = "bearer ";
  // A header that is just the scheme and its space holds no token and is refused here.
  if (authorization.size() <= kScheme.size()) return std::nullopt;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    const char c = authorization[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != kScheme[i])
      return std::nullopt;
  }
  std::string_view token = authorization.substr(kScheme.size());
  while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
  while (!token.empty() && token.back() == ' ') token.remove_suffix(1);
  return token;
}

support::Result<Grants> LoadGrants(const config::RoleGrants& config, std::string_view where) {
  Grants grants;
  grants.open = config.Open;
  grants.clientNames = config.ClientNames;
  for (const std::string& file : config.TokenFiles) {
    // One unreadable token file fails the whole load, with the section and the reader's message in
    // the error.
    support::Result<std::vector<std::string>> tokens = ReadTokenFile(file, kMinTokenLength);
    if (!tokens.ok()) {
      return support::Error::Format("{}: token_files {}", where, tokens.error().message());
    }
    for (std::string& token : tokens.value()) grants.tokens.push_back(std::move(token));
  }
  return grants;
}

}  // namespace

// A leading "*." stands for exactly one non-empty label: "*.example.com" matches "a.example.com",
// but neither "example.com" nor "a.b.example.com". Other grants must equal the whole name; letter
// case is ignored for ASCII letters only.
bool NameMatches(std::string_view grant, std::string_view name) {
  if (grant.starts_with("*.")) {
    const std::size_t dot = name.find('.');
    return dot != std::string_view::npos && dot > 0 &&
           EqualFolded(grant.substr(1), name.substr(dot));
  }
  return EqualFolded(grant, name);
}

std::string_view RoleName(Role role) { return role == Role::kPublish ? "publish" : "read"; }

std::string_view VerdictLabel(Verdict verdict) {
  switch (verdict) {
    case Verdict::kGranted:
      return "granted";
    case Verdict::kNoCredential:
      return "no_credential";
    case Verdict::kUnknownToken:
      return "unknown_token";
    case Verdict::kNotGranted:
      return "not_granted";
  }
  return "not_granted";
}

std::string_view VerdictReason(Verdict verdict) {
  switch (verdict) {
    case Verdict::kGranted:
      return "granted";
    case Verdict::kNoCredential:
      return "no credential";
    case Verdict::kUnknownToken:
      return "unknown token";
    case Verdict::kNotGranted:
      return "credential does not grant the role";
  }
  return "credential does not grant the role";
}

support::Result<Access> Access::Load(const config::AccessConfig& config, std::string_view where) {
  Access access;
  access.configured = true;
  const std::pair<const std::optional<config::RoleGrants>*, std::optional<Grants>*> roles[] = {
      {&config.Publish, &access.publish}, {&config.Read, &access.read}};
  for (const auto& [from, to] : roles) {
    // A role without a section stays empty, so Of returns null for it and Decide never grants it
    // once the access is configured.
    if (!from->has_value()) continue;
    const std::string section =
        std::string(where) + "." + std::string(to == &access.publish ? "publish" : "read");
    support::Result<Grants> grants = LoadGrants(**from, section);
    if (!grants.ok()) return grants.error();
    *to = std::move(grants).value();
    // Copies the tokens from their final place, as the result they came in has been moved from.
    access.everyToken.insert(access.everyToken.end(), (*to)->tokens.begin(), (*to)->tokens.end());
  }
  return access;
}

const Grants* Access::Of(Role role) const {
  const std::optional<Grants>& grants = role == Role::kPublish ? publish : read;
  return grants ? &*grants : nullptr;
}

// An open role is granted before any credential is looked at. Otherwise a token is judged first,
// and certificate names are tried only if it did not grant the role.
Verdict Access::Decide(Role role, const std::vector<std::string>& certificateNames,
                       std::string_view authorization) const {
  if (!configured) return Verdict::kGranted;
  const Grants* grants = Of(role);
  if (grants != nullptr && grants->open) return Verdict::kGranted;
  bool granted = false;
  if (!authorization.empty()) {
    const std::optional<std::string_view> token = BearerToken(authorization);
    // An authorization that is not a bearer token, or whose token is in neither role's list, ends
    // the decision here, even if a certificate name would have matched.
    if (!token) return Verdict::kUnknownToken;
    if (!Holds(everyToken, *token)) return Verdict::kUnknownToken;
    // A token known only for the other role leaves this false, so the certificate names still get
    // their chance.
    granted = grants != nullptr && Holds(grants->tokens, *token);
  }
  if (grants != nullptr && !granted) {
    for (const std::string& name : certificateNames) {
      granted = granted ||
                std::any_of(grants->clientNames.begin(), grants->clientNames.end(),
                            [&](const std::string& grant) { return NameMatches(grant, name); });
    }
  }
  if (granted) return Verdict::kGranted;
  // Only a caller that presented nothing at all gets this verdict; a certificate whose names match
  // no grant counts as a credential that was not granted.
  if (authorization.empty() && certificateNames.empty()) return Verdict::kNoCredential;
  return Verdict::kNotGranted;
}

}  // namespace trust
