#pragma once
// The parts of an absolute URL of the form scheme://[user[:password]@]host[:port][/path][?query]
// [#fragment], as far as the HAL sender needs them.
#include <string>
#include <string_view>

#include "support/error.h"

namespace hal_generic {

struct Url {
  std::string scheme;  // lower case
  bool hasUserInfo = false;
  std::string user;         // percent-decoded
  std::string password;     // percent-decoded; empty when none was given
  std::string rawPassword;  // as written (percent-encoded); kept also when a later part is faulty
  std::string host;         // as written; an IPv6 literal without its brackets
  std::string port;         // as written, or the scheme's default ("80" for http); may be empty
  std::string hostHeader;   // host (brackets kept) and the port when one was written
  std::string target;       // path and query; "/" when the path is empty
  std::string masked;       // the whole URL with its password replaced by "xxxxx"
};

enum class UrlFault {
  kNone,
  kEmpty,      // the empty text
  kNoScheme,   // no "scheme://" in front
  kNoHost,     // nothing between "//" and the path
  kMalformed,  // a part that no request can carry (blank in host, bad port, broken IPv6 literal)
};

struct ParsedUrl {
  Url url;
  UrlFault fault = UrlFault::kNone;
  // For a fault: what is wrong, without the URL (so without its password).
  support::Error err;
};

// Splits text into its parts. Never throws other than std::bad_alloc.
ParsedUrl ParseUrl(std::string_view text);

}  // namespace hal_generic
