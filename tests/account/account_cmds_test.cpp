// The account commands beside the log-in: the session they need, what they
// send, how an answer becomes null or a text, and the account deletion's
// clean-up, against a scripted loopback server and the development service.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "account/account_cmds.hpp"
#include "account_fixture.hpp"
#include "demo_mode/local_pad.hpp"
#include "drives/rescan.hpp"
#include "loopback_server.hpp"

namespace qs {
namespace {

namespace fs = std::filesystem;
using test::ScriptedReply;

using Command = std::function<std::expected<void, std::string>(App&)>;

// Each test sets the session and base address through the fixture, scripts the server's answer,
// runs a command, then checks its result, the recorded requests, the captured log and the
// published events. The three commands that need a session share one table, whose rows pair a call
// with the log prefix, method, path and exact body it must produce, so the same loop can run them
// without a session, with one, and behind a marked lock. The tokens are shared through the App, so
// a successful deletion ends the session for whatever runs after it. The last tests use a real
// service process instead of scripted answers.
struct NamedCommand {
  const char* name;
  const char* log_prefix;
  Command run;
  const char* method;
  const char* path;
  const char* body;
};

// The deletion takes the whole App because it also cleans up the local pad and publishes events,
// while the other two need only the state. Bodies are compared byte for byte, so key order and
// spacing count.
const NamedCommand kSessionCommands[] = {
    {"update_profile_cmd", "[update_profile]", [](App& app) { return update_profile_cmd(app.state, "Ann"); }, "PATCH",
     "/auth/profile", R"({"name":"Ann"})"},
    {"change_email_cmd", "[change_email]", [](App& app) { return change_email_cmd(app.state, "new@b.example", "pw"); },
     "POST", "/auth/change-email", R"({"new_email":"new@b.example","password":"pw"})"},
    {"delete_account_cmd", "[delete_account]", [](App& app) { return delete_account_cmd(app, "pw", "DELETE"); },
     "DELETE", "/auth/account", R"({"password":"pw","confirm":"DELETE"})"},
};

class AccountCommands : public test::AccountTest {
 protected:
  // The server member is built before this body runs, so its address is already known here. A test
  // may call point_at again to replace it.
  AccountCommands() { point_at(server_.url()); }

  test::LoopbackServer server_;
};

TEST_F(AccountCommands, WithoutASessionNothingIsSentOrLogged) {
  for (const auto& c : kSessionCommands) {
    test::StderrCapture err;
    auto r = c.run(app_);
    EXPECT_EQ(err.take(), "") << c.name;
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), "NOT_LOGGED_IN") << c.name;
  }
  // The error text alone would not prove that the session check comes before the network call; the
  // empty request list does.
  EXPECT_TRUE(server_.requests().empty());

  // The password reset needs no session.
  ASSERT_TRUE(forgot_password_cmd("a@b.example"));
  // The list is cumulative, so exactly one entry also shows that the server does record requests
  // and that the loop above added none.
  ASSERT_EQ(server_.requests().size(), 1u);
}

TEST_F(AccountCommands, EachSendsItsBodyWithTheBearerTokenAndLogsOneLine) {
  set_session("TOKEN-1", "REFRESH-1");
  // The body is not JSON on purpose: success has to follow from the status alone.
  server_.script(test::reply(204, "<html>whatever the body</html>"));
  for (const auto& c : kSessionCommands) {
    test::StderrCapture err;
    auto r = c.run(app_);
    const std::string log = err.take();
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    // A prefix is compared, not the whole log, because a successful deletion writes further lines
    // after this one. The first row expects "[update_profile] PATCH ", the server's address and
    // "/auth/profile".
    EXPECT_TRUE(log.starts_with(fmt::format("{} {} {}{}\n", c.log_prefix, c.method, server_.url(), c.path))) << log;
    EXPECT_EQ(log.find("TOKEN-1"), std::string::npos);
    // The password is searched for with its quotes, the form it has in the JSON body, so a logged
    // body would be caught.
    EXPECT_EQ(log.find("\"pw\""), std::string::npos);
    // The deletion has just cleared both tokens. Setting them again keeps the loop independent of
    // the table's order; a row placed after the deletion would otherwise answer NOT_LOGGED_IN.
    if (std::string_view(c.name) == "delete_account_cmd") set_session("TOKEN-1", "REFRESH-1");
  }
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), std::size(kSessionCommands));
  // Request i belongs to row i because each command sends exactly one request, in table order. A
  // missing header makes at() throw, which fails the test.
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].method, kSessionCommands[i].method);
    EXPECT_EQ(requests[i].target, kSessionCommands[i].path);
    EXPECT_EQ(requests[i].headers.at("authorization"), "Bearer TOKEN-1");
    EXPECT_EQ(requests[i].headers.at("content-type"), "application/json");
    EXPECT_EQ(requests[i].body, kSessionCommands[i].body);
  }
}

TEST_F(AccountCommands, ForgotPasswordNeverSendsTheSession) {
  // A session is present so that the missing authorization header below means something.
  set_session("TOKEN-1", "REFRESH-1");
  test::StderrCapture err;
  // The leading space must reach the body unchanged: the command does not trim the address.
  ASSERT_TRUE(forgot_password_cmd(" a@b.example"));
  EXPECT_EQ(err.take(), "[forgot_password] POST " + server_.url() + "/auth/forgot-password\n");
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/auth/forgot-password");
  EXPECT_FALSE(requests[0].headers.contains("authorization"));
  EXPECT_EQ(requests[0].body, R"({"email":" a@b.example"})");
}

TEST_F(AccountCommands, RefusalsAnswerTheServiceMessageOrTheStatus) {
  set_session("TOKEN-1", "REFRESH-1");
  struct Case {
    ScriptedReply reply;
    std::string error;
  };
  // A message is passed on, spaces included, only when the body is a full error record: an object
  // with code and message, or a pair such as [409,"x"]. A missing code, a code of 70000 (above the
  // 16-bit limit of 65535), HTML and an empty body all fall back to the HTTP status.
  const Case cases[] = {
      {test::reply(403, R"({"code":403,"message":" Password is incorrect "})"), " Password is incorrect "},
      {test::reply(409, R"([409,"x"])"), "x"},
      {test::reply(400, R"({"message":"no code"})"), "API error (HTTP 400)"},
      {test::reply(400, R"({"code":70000,"message":"m"})"), "API error (HTTP 400)"},
      {test::reply(404, "<html>Not here</html>"), "API error (HTTP 404)"},
      {test::reply(401, R"({"code":401,"message":"Session ended"})"), "Session ended"},
      {ScriptedReply{301, "", {"Location: /elsewhere"}}, "API error (HTTP 301)"},
  };
  for (const Case& c : cases) {
    server_.script(c.reply);
    auto r = update_profile_cmd(*state_, "Ann");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  // Seven cases must give seven requests. Following the redirect to /elsewhere, or retrying after
  // the 401, would make it eight or more.
  EXPECT_EQ(server_.requests().size(), std::size(cases));
  // Even the 401 leaves the stored token alone; an ended session is reported, not cleared.
  EXPECT_EQ(access_token(), "TOKEN-1");
}

TEST_F(AccountCommands, TheUrlIsTheBaseFollowedByThePath) {
  set_session("TOKEN-1", "REFRESH-1");
  // Base and path are joined as plain text, so a trailing slash yields "//auth/profile" and a path
  // in the base is kept in front.
  point_at(server_.url() + "/");
  ASSERT_TRUE(update_profile_cmd(*state_, "Ann"));
  point_at(server_.url() + "/api/v2");
  ASSERT_TRUE(forgot_password_cmd("a@b.example"));
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "//auth/profile");
  EXPECT_EQ(requests[1].target, "/api/v2/auth/forgot-password");
}

TEST_F(AccountCommands, NetworkErrorsSendNothingWhereTheyCan) {
  set_session("TOKEN-1", "REFRESH-1");
  struct Case {
    std::string base;
    std::string token;
    std::string error;
  };
  // An empty base leaves only the path, which is no valid URL. Plain http is refused for a named
  // remote host, though the loopback server is reached that way, and the error leaves out the user
  // and password of the base. The last four tokens hold line breaks or other control characters,
  // which could end or corrupt the header line.
  const Case cases[] = {
      {"", "TOKEN-1", "Network error: invalid URL '/auth/profile': "},
      {"http://api.example.com", "TOKEN-1", "Network error: refused plain http to 'api.example.com'"},
      {"http://user:pw@api.example.com", "TOKEN-1", "Network error: refused plain http to 'api.example.com'"},
      {server_.url(), "TOKEN\r\nX-Injected: 1", "Network error: the session token is not a valid header value"},
      {server_.url(), "TOKEN\n", "Network error: the session token is not a valid header value"},
      {server_.url(), "TOK\x01EN", "Network error: the session token is not a valid header value"},
      {server_.url(), "TOKEN\x7f", "Network error: the session token is not a valid header value"},
  };
  for (const Case& c : cases) {
    point_at(c.base);
    set_session(c.token, "REFRESH-1");
    test::StderrCapture err;
    auto r = update_profile_cmd(*state_, "Ann");
    const std::string log = err.take();
    ASSERT_FALSE(r);
    // Only the start is compared, since the invalid URL case goes on with a detail after the
    // colon.
    EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    EXPECT_EQ(log.find("pw@"), std::string::npos) << log;
  }
  // This covers the token cases, which point at this server; the earlier ones are told apart by
  // their error texts alone.
  EXPECT_TRUE(server_.requests().empty());

  // A closed port, and a server that never answers.
  point_at("http://127.0.0.1:1");
  // The last loop case left a token that is refused before any connection. Its error also starts
  // with "Network error: ", so without this line the closed port would go untested while the check
  // still passed.
  set_session("TOKEN-1", "REFRESH-1");
  auto refused = update_profile_cmd(*state_, "Ann");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Network error: ")) << refused.error();
  point_at(server_.url());
  // The 300 ms deadline holds to the end of the test, so it also bounds the last call, whose
  // answer stalls after its headers.
  test::ShortDeadline short_deadline;
  server_.script(test::reply(200, "", ScriptedReply::Stall::BeforeAnswer));
  auto stalled = change_email_cmd(*state_, "n@b.example", "pw");
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error(), "Network error: timed out after 300 ms waiting for the answer");
  // A success answer's body is never waited for.
  server_.script(test::reply(200, "{}", ScriptedReply::Stall::AfterHeaders));
  EXPECT_TRUE(update_profile_cmd(*state_, "Ann"));
}

TEST_F(AccountCommands, AMarkedTokenLockFailsTheCallsThatNeedIt) {
  set_session("TOKEN-1", "REFRESH-1");
  // An exception leaving the write callback marks the lock for good, and write passes the
  // exception on. The token is still there but can no longer be read.
  EXPECT_THROW((void)state_->session_access_token.write(
                   [](std::optional<std::string>&) -> void { throw std::runtime_error("x"); }),
               std::runtime_error);
  for (const auto& c : kSessionCommands) {
    auto r = c.run(app_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Lock error: poisoned lock: another task failed inside") << c.name;
  }
  EXPECT_TRUE(forgot_password_cmd("a@b.example"));
  // The one request is the password reset, which reads no token; the three failing commands sent
  // nothing.
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(AccountCommands, ARefusedDeletionChangesNothingLocal) {
  // The pad has to exist first, or the check that its key file survives would prove nothing.
  ASSERT_TRUE(enable_demo_mode(store()));
  set_session("TOKEN-1", "REFRESH-1");
  server_.script(test::reply(403, R"({"code":403,"message":"Password is incorrect"})"));
  test::StderrCapture err;
  auto r = delete_account_cmd(app_, "bad", "DELETE");
  const std::string log = err.take();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Password is incorrect");
  // The whole log is compared, so any line from a clean-up would fail here.
  EXPECT_EQ(log, "[delete_account] DELETE " + server_.url() + "/auth/account\n" +
                     "[delete_account] Error: Password is incorrect\n");
  EXPECT_TRUE(fs::exists(key_path()));
  EXPECT_EQ(access_token(), "TOKEN-1");
  EXPECT_EQ(refresh_token(), "REFRESH-1");
  EXPECT_TRUE(take_events().empty());

  // A deletion whose answer never comes cleans nothing up either.
  test::ShortDeadline short_deadline;
  server_.script(test::reply(200, "", ScriptedReply::Stall::BeforeAnswer));
  // Without an answer the client can't tell whether the account is gone, so it keeps the session
  // and the pad.
  auto lost = delete_account_cmd(app_, "pw", "DELETE");
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error(), "Network error: timed out after 300 ms waiting for the answer");
  EXPECT_TRUE(fs::exists(key_path()));
  EXPECT_EQ(access_token(), "TOKEN-1");
}

TEST_F(AccountCommands, ADeletionClearsTheSessionEvenWhenTheLocalCleanUpFails) {
  ASSERT_TRUE(enable_demo_mode(store()));
  // The pad must be in the drive list before the deletion, otherwise there would be no
  // "dongle:removed" to publish. The events of this scan are then discarded.
  ASSERT_TRUE(rescan_and_emit(app_, true, true));
  (void)take_events();
  set_session("TOKEN-1", "REFRESH-1");
  server_.script(test::reply(200, "{}"));
  // One removal from the secret store fails, which hits the erasing of the pad's key during the
  // clean-up.
  store().fail_next(SecretStoreErrorKind::Unavailable, 1, SecretStoreOp::Remove);

  test::StderrCapture err;
  auto r = delete_account_cmd(app_, "pw", "DELETE");
  const std::string log = err.take();
  // The service has already deleted the account, so a local failure is only logged as a warning
  // and the command still succeeds.
  ASSERT_TRUE(r) << r.error();
  EXPECT_NE(log.find("[delete_account] warn: local cleanup incomplete: SECURE_DELETE_FEK_ERASE_FAILED: "),
            std::string::npos)
      << log;
  EXPECT_TRUE(log.ends_with("[delete_account] Account deleted, local state cleared\n")) << log;
  EXPECT_EQ(access_token(), std::nullopt);
  EXPECT_EQ(refresh_token(), std::nullopt);
  // The key file goes even though the stored key could not be removed: one failed step does not
  // hold back the others.
  EXPECT_FALSE(fs::exists(key_path()));
  // The rescan took the pad out of the list.
  EXPECT_EQ(test::event_names(take_events()), (std::vector<std::string>{"dongle:removed", "dongle:list"}));
  EXPECT_TRUE(list().empty());

  auto after = update_profile_cmd(*state_, "Ann");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), "NOT_LOGGED_IN");
}

TEST_F(AccountCommands, ADeletionClearsWhatItCanWhenATokenLockIsMarked) {
  set_session("TOKEN-1", "REFRESH-1");
  // Only the refresh token's lock is marked. The request needs just the access token, so the
  // deletion still gets through.
  EXPECT_THROW((void)state_->session_refresh_token.write(
                   [](std::optional<std::string>&) -> void { throw std::runtime_error("x"); }),
               std::runtime_error);
  server_.script(test::reply(200, "{}"));
  ASSERT_TRUE(delete_account_cmd(app_, "pw", "DELETE"));
  EXPECT_EQ(access_token(), std::nullopt);
  // The clean-up passes over the marked lock without failing and does not unmark it.
  EXPECT_TRUE(state_->session_refresh_token.poisoned());
}

// The whole road against the development service.
using AccountServiceRoad = test::AccountServiceTest;

// The steps build on each other: the newcomer account gets a name, then a new address, and is
// finally deleted under that address.
TEST_F(AccountServiceRoad, ProfileEmailResetAndDeletion) {
  const std::string pw = service_.password();
  ASSERT_TRUE(free_tier_login_cmd(app_, "newcomer@example.com", pw));
  ASSERT_TRUE(update_profile_cmd(*state_, "Ann"));
  EXPECT_EQ(test::error_of(change_email_cmd(*state_, "ann@example.com", "wrong")), "Password is incorrect");
  EXPECT_EQ(test::error_of(change_email_cmd(*state_, "unverified@example.com", pw)),
            "That email address is already in use");
  ASSERT_TRUE(change_email_cmd(*state_, "ann@example.com", pw));
  ASSERT_TRUE(forgot_password_cmd("ann@example.com"));
  // An unknown address gets the same success as a known one, so the answer does not reveal who has
  // an account.
  ASSERT_TRUE(forgot_password_cmd("nobody@example.com"));

  auto profile = free_tier_login_cmd(app_, "ann@example.com", pw);
  ASSERT_TRUE(profile) << profile.error();
  EXPECT_EQ(profile->name, "Ann");
  EXPECT_EQ(test::error_of(free_tier_login_cmd(app_, "newcomer@example.com", pw)), "INVALID_CREDENTIALS");

  // The failed log-in just before has not ended the session, or this would answer NOT_LOGGED_IN.
  EXPECT_EQ(test::error_of(delete_account_cmd(app_, "wrong", "DELETE")), "Password is incorrect");
  // The confirmation is case-sensitive, even with the right password.
  EXPECT_EQ(test::error_of(delete_account_cmd(app_, pw, "delete")), "Type DELETE to confirm the deletion");
  ASSERT_TRUE(access_token());
  ASSERT_TRUE(delete_account_cmd(app_, pw, "DELETE"));
  EXPECT_EQ(access_token(), std::nullopt);
  EXPECT_EQ(test::error_of(free_tier_login_cmd(app_, "ann@example.com", pw)), "INVALID_CREDENTIALS");
}

TEST(AccountService, StopsAtTheEndOfItsInputAndOnASignal) {
  test::TempDir dir;
  {
    // The inner scope ends the first service before the second one opens the same accounts file.
    test::DevService service({dir / "accounts.json", std::nullopt});
    const int status = service.stop();
    // stop() gives -1 when the service is still running. WIFEXITED is false for that value, so a
    // timeout fails here too.
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  test::DevService service({dir / "accounts.json", std::nullopt});
  // The service's input stays open, so only the signal can end it; stop() would close the input
  // and blur the two causes.
  ASSERT_EQ(::kill(service.pid(), SIGTERM), 0);
  const int status = service.wait(std::chrono::seconds(10));
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The accounts stay in the file, with hashed passwords only.
  const std::string file = test::read_text(dir / "accounts.json");
  // Finding a known address first shows that the file was written and read, so the missing
  // password below is not just an empty file.
  EXPECT_NE(file.find("newcomer@example.com"), std::string::npos);
  EXPECT_EQ(file.find(service.password()), std::string::npos);
}

}  // namespace
}  // namespace qs
