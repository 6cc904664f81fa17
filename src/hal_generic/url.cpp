/*
 * Takes an absolute URL apart from left to right in one pass: scheme, user information, host,
 * port, then path and query. ParseUrl fills one ParsedUrl as it goes and leaves through Fault at
 * the first broken part, so a faulty result still carries the parts read before it. The masked
 * form is built as soon as the password has been located, ahead of the host checks, so that faults
 * found from there on come with a printable URL.
 */
#include "hal_generic/url.h"

#include <arpa/inet.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace hal_generic {

namespace {

constexpr std::string_view kPasswordMask = "xxxxx";

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsBlankOrControl(char c) {
  // Where char is signed, bytes from 0x80 up are negative and would pass the "<= 0x20" test; the
  // cast keeps them out.
  const auto u = static_cast<unsigned char>(c);
  return u <= 0x20 || u == 0x7f;
}

// Characters of a registered host name: unreserved and sub-delims.
bool IsHostChar(char c) {
  if (IsAlpha(c) || IsDigit(c)) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
      return true;
    default:
      return false;
  }
}

int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes text into out; false for a "%" not followed by two hex digits.
bool PercentDecode(std::string_view text, std::string& out) {
  out.clear();
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must lie inside text: "%4" has size 2, and 0 + 2 >= 2 rejects it, while "%40"
    // passes and gives 4 * 16 + 0 = 64, an "@".
    if (i + 2 >= text.size()) return false;
    const int hi = HexValue(text[i + 1]);
    const int lo = HexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

// Keeps the parts parsed so far and only sets the fault and its text. Callers pass fixed texts for
// what, so nothing of the URL gets into the error.
ParsedUrl Fault(ParsedUrl parsed, UrlFault fault, std::string_view what) {
  parsed.fault = fault;
  parsed.err = support::Error(std::string(what));
  return parsed;
}

}  // namespace

ParsedUrl ParseUrl(std::string_view text) {
  ParsedUrl parsed;
  Url& url = parsed.url;
  if (text.empty())
    return Fault(std::move(parsed), UrlFault::kEmpty, "no URL configured for the HAL layer");

  // scheme "://"
  constexpr std::string_view kNoScheme = "URL without a usable scheme (http)";
  const std::size_t colon = text.find(':');
  // The first colon must be the one before "//": in "host:80/x" it is followed by "80", so the
  // text counts as having no scheme.
  if (colon == std::string_view::npos || colon == 0 || !IsAlpha(text[0]) ||
      text.substr(colon + 1, 2) != "//") {
    return Fault(std::move(parsed), UrlFault::kNoScheme, kNoScheme);
  }
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = text[i];
    if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') {
      return Fault(std::move(parsed), UrlFault::kNoScheme, kNoScheme);
    }
    // Lower case here lets the port defaults below, and callers, compare with "http" and "https"
    // directly.
    url.scheme.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }

  const std::size_t authorityStart = colon + 3;
  std::size_t authorityEnd = text.find_first_of("/?#", authorityStart);
  if (authorityEnd == std::string_view::npos) authorityEnd = text.size();
  const std::string_view authority = text.substr(authorityStart, authorityEnd - authorityStart);

  // user information; the password is masked in the URL's printable form
  std::string_view hostPort = authority;
  std::size_t passwordStart = std::string_view::npos;
  std::size_t passwordSize = 0;
  // The last "@" separates the host, so an unencoded one in the password stays there: "u:p@ss@h"
  // gives the user information "u:p@ss" and the host "h".
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    url.hasUserInfo = true;
    const std::string_view userInfo = authority.substr(0, at);
    hostPort = authority.substr(at + 1);
    // The first colon ends the user name; later ones belong to the password. Without a colon,
    // substr(0, npos) takes everything as the user.
    const std::size_t split = userInfo.find(':');
    const std::string_view rawUser = userInfo.substr(0, split);
    std::string_view rawPassword;
    if (split != std::string_view::npos) {
      rawPassword = userInfo.substr(split + 1);
      url.rawPassword.assign(rawPassword);
      passwordStart = authorityStart + split + 1;
      passwordSize = rawPassword.size();
    }
    if (!PercentDecode(rawUser, url.user) || !PercentDecode(rawPassword, url.password)) {
      return Fault(std::move(parsed), UrlFault::kMalformed,
                   "invalid URL: bad percent-encoding in the user information");
    }
  }
  if (passwordStart != std::string_view::npos && passwordSize > 0) {
    url.masked.reserve(text.size());
    url.masked.append(text.substr(0, passwordStart));
    url.masked.append(kPasswordMask);
    url.masked.append(text.substr(passwordStart + passwordSize));
  } else {
    url.masked.assign(text);
  }

  if (hostPort.empty()) return Fault(std::move(parsed), UrlFault::kNoHost, "URL without a host");

  // host and port
  std::string_view hostText;  // as written, brackets kept
  std::string_view portText;
  if (hostPort.front() == '[') {
    constexpr std::string_view kBrokenIPv6 = "invalid URL: broken IPv6 address literal";
    const std::size_t close = hostPort.find(']');
    if (close == std::string_view::npos) {
      return Fault(std::move(parsed), UrlFault::kMalformed, kBrokenIPv6);
    }
    const std::string_view inner = hostPort.substr(1, close - 1);
    // A zone follows the address after an encoded percent sign: "[fe80::1%25eth0]" gives the host
    // "fe80::1%eth0", while hostText keeps the written form. Only the address goes through
    // inet_pton, and an empty zone is refused.
    const std::size_t zone = inner.find("%25");
    const std::string address(inner.substr(0, zone));
    in6_addr scratch{};
    if (::inet_pton(AF_INET6, address.c_str(), &scratch) != 1 ||
        (zone != std::string_view::npos && zone + 3 == inner.size())) {
      return Fault(std::move(parsed), UrlFault::kMalformed, kBrokenIPv6);
    }
    url.host = address;
    if (zone != std::string_view::npos) {
      url.host.push_back('%');
      url.host.append(inner.substr(zone + 3));
    }
    hostText = hostPort.substr(0, close + 1);
    const std::string_view after = hostPort.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Fault(std::move(parsed), UrlFault::kMalformed, kBrokenIPv6);
      portText = after.substr(1);
    }
  } else {
    // An IPv6 address without brackets fails below: "::1" splits into the host ":" and the port
    // "1", and ":" is no host character.
    const std::size_t split = hostPort.rfind(':');
    hostText = hostPort.substr(0, split);
    if (split != std::string_view::npos) portText = hostPort.substr(split + 1);
    if (hostText.empty()) return Fault(std::move(parsed), UrlFault::kNoHost, "URL without a host");
    for (const char c : hostText) {
      if (c == ' ' || c == '\t') {
        return Fault(std::move(parsed), UrlFault::kMalformed, "invalid URL: blank in host");
      }
      if (!IsHostChar(c)) {
        return Fault(std::move(parsed), UrlFault::kMalformed, "invalid URL: bad character in host");
      }
    }
    url.host.assign(hostText);
  }

  if (!portText.empty()) {
    unsigned long value = 0;
    for (const char c : portText) {
      if (!IsDigit(c)) {
        return Fault(std::move(parsed), UrlFault::kMalformed, "invalid URL: bad port number");
      }
      value = value * 10 + static_cast<unsigned long>(c - '0');
      // Checked after each digit, so value never exceeds 655359 and cannot overflow however long
      // the port text is.
      if (value > 65535) {
        return Fault(std::move(parsed), UrlFault::kMalformed,
                     "invalid URL: port number out of range");
      }
    }
    url.port.assign(portText);
  } else if (url.scheme == "http") {
    url.port = "80";
  } else if (url.scheme == "https") {
    url.port = "443";
  }
  url.hostHeader.assign(hostText);
  if (!portText.empty()) {
    url.hostHeader.push_back(':');
    url.hostHeader.append(portText);
  }

  // path and query; the fragment is not sent
  std::string_view rest = text.substr(authorityEnd);
  rest = rest.substr(0, rest.find('#'));
  // A space or line break here would split the request line the target is put into. The fragment
  // is already cut off and goes unchecked.
  for (const char c : rest) {
    if (IsBlankOrControl(c)) {
      return Fault(std::move(parsed), UrlFault::kMalformed,
                   "invalid URL: blank or control character in the path");
    }
  }
  // A query directly after the host still needs a path: "?a=1" becomes "/?a=1".
  if (rest.empty() || rest.front() != '/') url.target.push_back('/');
  url.target.append(rest);
  return parsed;
}

}  // namespace hal_generic
