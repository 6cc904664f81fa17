#include "hal_generic/url.h"

#include <gtest/gtest.h>

#include <string>

#include "hal_generic/http_client.h"

namespace hal_generic {
namespace {

struct GoodCase {
  std::string text;
  std::string host, port, hostHeader, target, user, password, masked;
};

TEST(ParseUrl, SplitsWhatARequestNeeds) {
  const GoodCase cases[] = {
      {"http://127.0.0.1:5016/cip", "127.0.0.1", "5016", "127.0.0.1:5016", "/cip", "", "",
       "http://127.0.0.1:5016/cip"},
      {"HTTP://Cip.local", "Cip.local", "80", "Cip.local", "/", "", "", "HTTP://Cip.local"},
      {"http://h:/a?b=1#frag", "h", "80", "h", "/a?b=1", "", "", "http://h:/a?b=1#frag"},
      {"http://h?x", "h", "80", "h", "/?x", "", "", "http://h?x"},
      {"http://[::1]:8080/p", "::1", "8080", "[::1]:8080", "/p", "", "", "http://[::1]:8080/p"},
      {"http://[fe80::1%25eth0]/", "fe80::1%eth0", "80", "[fe80::1%25eth0]", "/", "", "",
       "http://[fe80::1%25eth0]/"},
      {"http://us%40er:p%3Aw@h:1/", "h", "1", "h:1", "/", "us@er", "p:w",
       "http://us%40er:xxxxx@h:1/"},
      {"http://a:b:c@d@h/", "h", "80", "h", "/", "a", "b:c@d", "http://a:xxxxx@h/"},
      {"http://user@h/", "h", "80", "h", "/", "user", "", "http://user@h/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const ParsedUrl parsed = ParseUrl(c.text);
    ASSERT_EQ(parsed.fault, UrlFault::kNone) << parsed.err.message();
    EXPECT_EQ(parsed.url.scheme, "http");
    EXPECT_EQ(parsed.url.host, c.host);
    EXPECT_EQ(parsed.url.port, c.port);
    EXPECT_EQ(parsed.url.hostHeader, c.hostHeader);
    EXPECT_EQ(parsed.url.target, c.target);
    EXPECT_EQ(parsed.url.user, c.user);
    EXPECT_EQ(parsed.url.password, c.password);
    EXPECT_EQ(parsed.url.masked, c.masked);
  }
}

TEST(ParseUrl, ClassifiesFaults) {
  const std::pair<std::string, UrlFault> cases[] = {
      {"", UrlFault::kEmpty},
      {"127.0.0.1:1/cip", UrlFault::kNoScheme},
      {"localhost/cip", UrlFault::kNoScheme},
      {"http:/h/", UrlFault::kNoScheme},
      {"ht tp://h/", UrlFault::kNoScheme},
      {"http://", UrlFault::kNoHost},
      {"http://user:pw@/x", UrlFault::kNoHost},
      {"http://:80/", UrlFault::kNoHost},
      {"http://bad host/", UrlFault::kMalformed},
      {"http://h<x/", UrlFault::kMalformed},
      {"http://h:99999/", UrlFault::kMalformed},
      {"http://h:8o/", UrlFault::kMalformed},
      {"http://h:80:90/", UrlFault::kMalformed},
      {"http://[::1/", UrlFault::kMalformed},
      {"http://[::g]/", UrlFault::kMalformed},
      {"http://[::1]x/", UrlFault::kMalformed},
      {"http://h/a b", UrlFault::kMalformed},
      {"http://u:%zz@h/", UrlFault::kMalformed},
      {"http://u:%4@h/", UrlFault::kMalformed},
  };
  for (const auto& [text, fault] : cases) {
    SCOPED_TRACE(text);
    const ParsedUrl parsed = ParseUrl(text);
    EXPECT_EQ(parsed.fault, fault);
    EXPECT_FALSE(parsed.err.ok());
    EXPECT_EQ(parsed.err.message().find("%zz"), std::string::npos);  // no part of the URL
  }
}

TEST(ParseUrl, KeepsOtherSchemesForTheCallerToJudge) {
  const ParsedUrl parsed = ParseUrl("HTTPS://u:secret@h/x");
  ASSERT_EQ(parsed.fault, UrlFault::kNone);
  EXPECT_EQ(parsed.url.scheme, "https");
  EXPECT_EQ(parsed.url.port, "443");
  EXPECT_EQ(parsed.url.masked, "HTTPS://u:xxxxx@h/x");
}

// The password as written is what a log line or a view must not show, even when the URL is
// refused for a later part.
TEST(ParseUrl, KeepsThePasswordAsWritten) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://u:p%41ss@h/", "p%41ss"},
      {"http://u:p%41ss@bad host/", "p%41ss"},
      {"http://u:%zz@h/", "%zz"},
      {"http://u@h/", ""},
  };
  for (const auto& [text, raw] : cases) EXPECT_EQ(ParseUrl(text).url.rawPassword, raw) << text;
}

TEST(Base64, EncodesWithPadding) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"user:s3cret", "dXNlcjpzM2NyZXQ="},
      {"\xff\xfe", "//4="},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(Base64(in), out) << in;
}

}  // namespace
}  // namespace hal_generic
