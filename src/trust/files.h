#pragma once
// Reading the files that hold secrets (keys, key passwords, tokens): small, regular, and readable
// by no user beyond the owner and the group.
#include <string>
#include <vector>

#include "support/error.h"

namespace trust {

// Files above this size are refused: every file here is a few kilobytes.
inline constexpr std::size_t kMaxSecretFileBytes = 1 << 20;
// The shortest token a listener accepts.
inline constexpr std::size_t kMinTokenLength = 32;

// Fails when the file is missing or any user may read, write or run it (the last digit of its
// mode is not 0), as ssh refuses such a key. Group permissions are allowed (Debian's ssl-cert
// group reads keys that way).
support::Error CheckNotWorldAccessible(const std::string& path);

// The whole file (at most kMaxSecretFileBytes), after CheckNotWorldAccessible.
support::Result<std::string> ReadSecretFile(const std::string& path);

// A key password file: its first line, without the line end.
support::Result<std::string> ReadPasswordFile(const std::string& path);

// A token file: one token a line, blanks around it dropped; "#" starts a comment, empty lines
// are skipped. A file without a token, or (minLength > 0) with a token shorter than minLength,
// is an error; the error never holds a token.
support::Result<std::vector<std::string>> ReadTokenFile(const std::string& path,
                                                        std::size_t minLength);

}  // namespace trust
