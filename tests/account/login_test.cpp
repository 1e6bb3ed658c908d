// free_tier_login_cmd against the development account service, and against
// a scripted loopback server for the answers the service never gives.
#include <gtest/gtest.h>

#include <string>

#include "account/account_cmds.hpp"
#include "account_fixture.hpp"
#include "demo_mode/local_pad.hpp"
#include "loopback_server.hpp"
#include "support/file_events.hpp"

namespace qs {
namespace {

using test::ScriptedReply;

constexpr const char* kReady = "newcomer@example.com";

using LoginWithService = test::AccountServiceTest;

TEST_F(LoginWithService, StoresBothTokensAndAnswersTheProfile) {
  test::StderrCapture err;
  auto profile = free_tier_login_cmd(app_, kReady, service_.password());
  const std::string log = err.take();
  ASSERT_TRUE(profile) << profile.error();
  EXPECT_EQ(to_json(*profile).dump(), R"({"name":null,"email":"newcomer@example.com","email_verified":true,)"
                                      R"("key_uid_hex":null})");
  ASSERT_TRUE(access_token() && refresh_token());
  EXPECT_GE(access_token()->size(), 32u);
  EXPECT_NE(*access_token(), *refresh_token());

  EXPECT_EQ(log, "[free_tier_login] POST " + service_.url() + "/auth/login\n" +
                     "[free_tier_login] HTTP 200 OK for email=newcomer@example.com\n" +
                     "[free_tier_login] OK email_verified=true\n");
  // The rescan after the log-in sent the key-drive list.
  EXPECT_EQ(test::event_names(take_events()), (std::vector<std::string>{"dongle:added", "dongle:list"}));

  const std::string first = *access_token();
  ASSERT_TRUE(free_tier_login_cmd(app_, kReady, service_.password()));
  EXPECT_NE(*access_token(), first);
  // The new session works, and the service knows no name yet.
  ASSERT_TRUE(update_profile_cmd(*state_, "Ann Newcomer"));
  auto again = free_tier_login_cmd(app_, kReady, service_.password());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->name, "Ann Newcomer");
}

TEST_F(LoginWithService, RefusalsKeepAnEarlierSession) {
  set_session("earlier-access", "earlier-refresh");
  struct Case {
    std::string email;
    std::string password;
    std::string error;
    std::string log_tail;
  };
  const Case cases[] = {
      {kReady, "wrong", "INVALID_CREDENTIALS",
       "HTTP 401 Unauthorized for email=newcomer@example.com\n[free_tier_login] INVALID_CREDENTIALS\n"},
      {"nobody@example.com", service_.password(), "INVALID_CREDENTIALS",
       "HTTP 401 Unauthorized for email=nobody@example.com\n[free_tier_login] INVALID_CREDENTIALS\n"},
      {"suspended@example.com", service_.password(), "This account is suspended",
       "HTTP 403 Forbidden for email=suspended@example.com\n[free_tier_login] Error: This account is suspended\n"},
      {"unverified@example.com", service_.password(), "ACCOUNT_NOT_VERIFIED",
       "HTTP 200 OK for email=unverified@example.com\n[free_tier_login] OK email_verified=false\n"
       "[free_tier_login] ACCOUNT_NOT_VERIFIED\n"},
  };
  for (const Case& c : cases) {
    test::StderrCapture err;
    auto r = free_tier_login_cmd(app_, c.email, c.password);
    const std::string log = err.take();
    ASSERT_FALSE(r) << c.email;
    EXPECT_EQ(r.error(), c.error);
    EXPECT_TRUE(log.ends_with(c.log_tail)) << log;
    EXPECT_EQ(log.find(service_.password()), std::string::npos) << log;
    EXPECT_EQ(access_token(), "earlier-access");
    EXPECT_EQ(refresh_token(), "earlier-refresh");
  }
  // No rescan ran for a failed log-in.
  EXPECT_TRUE(take_events().empty());
}

// Answers of a scripted server.
// No key drive: the log-in lists the local pad, already turned on, and
// opens its key file once for that.
class LoginWithLocalPad : public test::AccountTest {
 protected:
  LoginWithLocalPad() : service_({service_dir_.path() / "accounts.json", std::nullopt}) { point_at(service_.url()); }

  test::TempDir service_dir_;
  test::DevService service_;
};

TEST_F(LoginWithLocalPad, OpensTheLocalPadsKeyFileOnce) {
  ASSERT_TRUE(enable_demo_mode(store()));
  test::OpenCounter key_opens(key_path());
  test::StderrCapture err;
  auto profile = free_tier_login_cmd(app_, kReady, service_.password());
  ASSERT_TRUE(profile) << profile.error();
  EXPECT_EQ(key_opens.opens(), 1);
  ASSERT_EQ(list().size(), 1u);
  EXPECT_EQ(list()[0].key_path, key_path());
}

class LoginWithScript : public test::AccountTest {
 protected:
  LoginWithScript() {
    drive("usb", test::uid_of(0x11));
    point_at(server_.url());
  }

  std::expected<AccountProfile, std::string> log_in() { return free_tier_login_cmd(app_, "A@B.example", "pw"); }

  test::LoopbackServer server_;
};

constexpr const char* kTokens = R"("access_token":"ACCESS","refresh_token":"REFRESH")";

TEST_F(LoginWithScript, SendsOneCompactPostWithoutAuthorization) {
  server_.script(test::reply(200, std::string("{") + kTokens +
                                      R"(,"expires_in":3600,"email_verified":true,"name":"Ann","key_uid_hex":"ab",)"
                                      R"("email":"a@b.example","extra":{"x":[1,2]}})"));
  auto profile = log_in();
  ASSERT_TRUE(profile) << profile.error();
  // The e-mail address is the argument, however the service spells it.
  EXPECT_EQ(to_json(*profile).dump(),
            R"({"name":"Ann","email":"A@B.example","email_verified":true,"key_uid_hex":"ab"})");
  EXPECT_EQ(access_token(), "ACCESS");
  EXPECT_EQ(refresh_token(), "REFRESH");

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/auth/login");
  EXPECT_EQ(requests[0].headers.at("content-type"), "application/json");
  EXPECT_FALSE(requests[0].headers.contains("authorization"));
  EXPECT_FALSE(requests[0].headers.contains("expect"));
  EXPECT_EQ(requests[0].body, R"({"email":"A@B.example","password":"pw"})");
}

TEST_F(LoginWithScript, AMarkedTokenLockLeavesItsFieldAndTheLogInGoesOn) {
  EXPECT_THROW((void)state_->session_refresh_token.write(
                   [](std::optional<std::string>&) -> void { throw std::runtime_error("x"); }),
               std::runtime_error);
  server_.script(test::reply(200, std::string("{") + kTokens + R"(,"expires_in":3600,"email_verified":true})"));
  ASSERT_TRUE(log_in());
  EXPECT_EQ(access_token(), "ACCESS");
  EXPECT_TRUE(state_->session_refresh_token.poisoned());
}

TEST_F(LoginWithScript, AnswersThatDoNotReadStoreNothing) {
  struct Case {
    ScriptedReply reply;
    std::string error;
  };
  const std::string verified = R"(,"expires_in":3600,"email_verified":true})";
  const Case cases[] = {
      // A 401 is INVALID_CREDENTIALS whatever its body says.
      {test::reply(401, R"({"code":9,"message":"Something else"})"), "INVALID_CREDENTIALS"},
      {test::reply(403, R"({"code":403,"message":"Blocked"})"), "Blocked"},
      {test::reply(500, "<html>oops</html>"), "API error (HTTP 500)"},
      {test::reply(502, R"({"message":"no code"})"), "API error (HTTP 502)"},
      {test::reply(200, R"({"access_token":"ACCESS","expires_in":3600,"email_verified":true})"),
       "Parse error: missing field `refresh_token`"},
      {test::reply(200, std::string("{") + kTokens + R"(,"expires_in":3600.5,"email_verified":true})"),
       "Parse error: invalid type: floating point, expected i64 for field `expires_in`"},
      {test::reply(200, std::string("{") + kTokens + R"(,"expires_in":"3600","email_verified":true})"),
       "Parse error: invalid type: string, expected i64 for field `expires_in`"},
      {test::reply(200, "not json ACCESS"), "Parse error: malformed JSON at line 1 column 2"},
      {test::reply(200, ""), "Parse error: malformed JSON at line 1 column 1"},
      {test::reply(200, std::string("{") + kTokens + R"(,"expires_in":1,"email_verified":false})"),
       "ACCOUNT_NOT_VERIFIED"},
      // A body past the limit is not received.
      {test::reply(200, std::string(kMaxAnswerBody + 1, ' ')),
       "Parse error: the answer's body is larger than 4194304 bytes"},
      {test::reply(400, R"({"code":1,"message":"m"})" + std::string(kMaxAnswerBody, ' ')), "API error (HTTP 400)"},
      // Redirects are not followed.
      {ScriptedReply{302, "", {"Location: http://127.0.0.1:9/auth/login"}}, "API error (HTTP 302)"},
  };
  for (const Case& c : cases) {
    server_.script(c.reply);
    auto r = log_in();
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(access_token(), std::nullopt);
    EXPECT_EQ(refresh_token(), std::nullopt);
  }
  EXPECT_EQ(server_.requests().size(), std::size(cases));
}

TEST_F(LoginWithScript, AnErrorAnswerIsLoggedWithItsText) {
  server_.script(test::reply(403, R"([403,"Blocked for now"])"));
  test::StderrCapture err;
  ASSERT_FALSE(log_in());
  EXPECT_EQ(err.take(), "[free_tier_login] POST " + server_.url() + "/auth/login\n" +
                            "[free_tier_login] HTTP 403 Forbidden for email=A@B.example\n" +
                            "[free_tier_login] Error: Blocked for now\n");
}

TEST_F(LoginWithScript, EachPhaseHasItsOwnDeadline) {
  test::ShortDeadline short_deadline;
  server_.script(test::reply(200, "{}", ScriptedReply::Stall::BeforeAnswer));
  test::StderrCapture err;
  auto no_answer = log_in();
  const std::string log = err.take();
  ASSERT_FALSE(no_answer);
  EXPECT_EQ(no_answer.error(), "Network error: timed out after 300 ms waiting for the answer");
  EXPECT_TRUE(log.ends_with("[free_tier_login] Network error: timed out after 300 ms waiting for the answer\n")) << log;

  // The headers came, the body never does: the answer cannot be read.
  server_.script(test::reply(200, std::string("{") + kTokens + "}", ScriptedReply::Stall::AfterHeaders));
  auto no_body = log_in();
  ASSERT_FALSE(no_body);
  EXPECT_EQ(no_body.error(), "Parse error: timed out after 300 ms waiting for the answer's body");
  EXPECT_EQ(access_token(), std::nullopt);
}

TEST_F(LoginWithScript, AnAddressThatIsNotAllowedSendsNothing) {
  struct Case {
    std::string base;
    std::string error;
  };
  const Case cases[] = {
      {"", "Network error: invalid URL '/auth/login': "},
      {"http://api.example.com", "Network error: refused plain http to 'api.example.com'"},
      {"ftp://127.0.0.1:" + std::to_string(server_.port()), "Network error: refused the URL scheme 'ftp'"},
  };
  for (const Case& c : cases) {
    point_at(c.base);
    test::StderrCapture err;
    auto r = log_in();
    const std::string log = err.take();
    ASSERT_FALSE(r) << c.base;
    EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    EXPECT_TRUE(log.starts_with("[free_tier_login] POST " + c.base + "/auth/login\n")) << log;
  }
  EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
}  // namespace qs
