#include "trust/access.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <utility>

#include "trust/certificate.h"
#include "trust/files.h"

namespace trust {

namespace {

TokenDigest Digest(std::string_view token) {
  TokenDigest digest{};
  unsigned int size = 0;
  EVP_Digest(token.data(), token.size(), digest.data(), &size, EVP_sha256(), nullptr);
  return digest;
}

// Constant time in the token: every digest is compared whole, and all of them.
bool Holds(const std::vector<TokenDigest>& tokens, const TokenDigest& presented) {
  bool found = false;
  for (const TokenDigest& token : tokens) {
    found |= CRYPTO_memcmp(token.data(), presented.data(), token.size()) == 0;
  }
  return found;
}

// The token of "Bearer <token>" (the scheme in any letter case); nullopt for another scheme.
std::optional<std::string_view> BearerToken(std::string_view authorization) {
  constexpr std::string_view kScheme = "bearer ";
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
    support::Result<std::vector<std::string>> tokens = ReadTokenFile(file, kMinTokenLength);
    if (!tokens.ok()) {
      return support::Error::Format("{}: token_files {}", where, tokens.error().message());
    }
    for (std::string& token : tokens.value()) {
      grants.tokens.push_back(Digest(token));
      OPENSSL_cleanse(token.data(), token.size());
    }
  }
  return grants;
}

}  // namespace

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
    if (!from->has_value()) continue;
    const std::string section =
        std::string(where) + "." + std::string(to == &access.publish ? "publish" : "read");
    support::Result<Grants> grants = LoadGrants(**from, section);
    if (!grants.ok()) return grants.error();
    *to = std::move(grants).value();
    access.everyToken.insert(access.everyToken.end(), (*to)->tokens.begin(), (*to)->tokens.end());
  }
  return access;
}

const Grants* Access::Of(Role role) const {
  const std::optional<Grants>& grants = role == Role::kPublish ? publish : read;
  return grants ? &*grants : nullptr;
}

Verdict Access::Decide(Role role, const std::vector<std::string>& certificateNames,
                       std::string_view authorization) const {
  if (!configured) return Verdict::kGranted;
  const Grants* grants = Of(role);
  if (grants != nullptr && grants->open) return Verdict::kGranted;
  bool granted = false;
  if (!authorization.empty()) {
    const std::optional<std::string_view> token = BearerToken(authorization);
    if (!token) return Verdict::kUnknownToken;
    const TokenDigest presented = Digest(*token);
    if (!Holds(everyToken, presented)) return Verdict::kUnknownToken;
    granted = grants != nullptr && Holds(grants->tokens, presented);
  }
  if (grants != nullptr && !granted) {
    for (const std::string& name : certificateNames) {
      granted = granted ||
                std::any_of(grants->clientNames.begin(), grants->clientNames.end(),
                            [&](const std::string& grant) { return NameMatches(grant, name); });
    }
  }
  if (granted) return Verdict::kGranted;
  if (authorization.empty() && certificateNames.empty()) return Verdict::kNoCredential;
  return Verdict::kNotGranted;
}

}  // namespace trust
