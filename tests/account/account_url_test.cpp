// Where an account call may go, and the address as its log line shows it.
#include <gtest/gtest.h>

#include <string>

#include "account/account_url.hpp"
#include "account/api_base_url.hpp"
#include "demo_mode/demo_fixture.hpp"

namespace qs {
namespace {

TEST(AccountUrl, LoopbackHosts) {
  for (const char* host : {"127.0.0.1", "127.255.0.9", "localhost", "LocalHost", "[::1]"})
    EXPECT_TRUE(is_loopback_host(host)) << host;
  for (const char* host : {"128.0.0.1", "10.0.0.1", "0.0.0.0", "localhost.example.com", "[::2]", "[::ffff:10.0.0.1]",
                           "::1", "", "example.com"})
    EXPECT_FALSE(is_loopback_host(host)) << host;
}

TEST(AccountUrl, HttpsAnywhereAndPlainHttpOnlyToLoopback) {
  struct Case {
    const char* url;
    const char* protocol;  // nullptr: refused
    bool loopback;
  };
  const Case cases[] = {
      {"https://api.example.com/auth/login", "https", false},
      {"HTTPS://API.example.com/auth/login", "https", false},
      {"api.example.com/auth/login", "https", false},  // no scheme: https
      {"https://127.0.0.1:8443/auth/login", "https", true},
      {"http://127.0.0.1:8080/auth/login", "http", true},
      {"http://127.1/auth/login", "http", true},  // the parser writes it out as 127.0.0.1
      {"http://localhost:1/auth/login", "http", true},
      {"http://[::1]:1/auth/login", "http", true},
      {"http://user:pw@127.0.0.1/auth/login", "http", true},
      {"http://api.example.com/auth/login", nullptr, false},
      {"http://10.1.2.3/auth/login", nullptr, false},
      {"http://127.0.0.1.example.com/auth/login", nullptr, false},
      {"ftp://127.0.0.1/auth/login", nullptr, false},
      {"file:///etc/passwd", nullptr, false},
      {"/auth/login", nullptr, false},  // an empty base
      {"", nullptr, false},
  };
  for (const Case& c : cases) {
    auto parsed = parse_account_url(c.url);
    if (c.protocol == nullptr) {
      EXPECT_FALSE(parsed) << c.url;
      continue;
    }
    ASSERT_TRUE(parsed) << c.url << ": " << parsed.error();
    EXPECT_EQ(parsed->protocol, c.protocol) << c.url;
    EXPECT_EQ(parsed->loopback, c.loopback) << c.url;
  }
  EXPECT_EQ(parse_account_url("http://api.example.com/auth/login").error(),
            "refused plain http to 'api.example.com': the account service is reached over https (plain http only to "
            "a loopback address)");
  EXPECT_EQ(parse_account_url("ftp://127.0.0.1/x").error(),
            "refused the URL scheme 'ftp': the account service is reached over https");
}

TEST(AccountUrl, LogFormHasNoUserNameOrPassword) {
  EXPECT_EQ(url_for_log("https://user:secret@api.example.com/auth/login"), "https://api.example.com/auth/login");
  EXPECT_EQ(url_for_log("http://a@b@127.0.0.1:8080//auth/login"), "http://127.0.0.1:8080//auth/login");
  EXPECT_EQ(url_for_log("user:secret@api.example.com/x"), "api.example.com/x");
  // An @ after the authority belongs to the path or the query.
  EXPECT_EQ(url_for_log("https://api.example.com/a@b?c=d@e"), "https://api.example.com/a@b?c=d@e");
  EXPECT_EQ(url_for_log("/auth/login"), "/auth/login");
  // The refusal of an address that does not parse shows it without them too.
  auto refused = parse_account_url("https://user:secret@exa mple.com/auth");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().find("secret"), std::string::npos) << refused.error();
}

TEST(ApiBaseUrl, TheVariableAsSetElseTheConfiguredDefault) {
  {
    test::ScopedEnv unset("ORVUNE_API_URL", std::nullopt);
    EXPECT_EQ(api_base_url(), default_api_base_url());
    EXPECT_TRUE(default_api_base_url().starts_with("https://")) << default_api_base_url();
  }
  for (const char* value : {"http://127.0.0.1:9/", " https://x.example ", ""}) {
    test::ScopedEnv set("ORVUNE_API_URL", value);
    EXPECT_EQ(api_base_url(), value);
  }
  test::ScopedEnv not_utf8("ORVUNE_API_URL", std::string("https://\xff.example"));
  EXPECT_EQ(api_base_url(), default_api_base_url());
}

}  // namespace
}  // namespace qs
