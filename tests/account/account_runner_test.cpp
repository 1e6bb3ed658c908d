// The account commands through the real command runner: a newcomer without a
// key drive logs in and gets the local pad, deleting the account erases it,
// the runner's test deadline holds, and TLS verification is on.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "account_fixture.hpp"
#include "base/hex.hpp"
#include "key_pad/pad_fek.hpp"
#include "loopback_server.hpp"
#include "platform/file_secret_store.hpp"
#include "support/file_helpers.hpp"
#include "support/invoke_client.hpp"

namespace qs {
namespace {

using test::event_names;

namespace fs = std::filesystem;
using test::InvokeClient;
using test::InvokeEnv;
using test::InvokeResult;

// A runner with no volume at all, the local pad in a folder of the test's
// own and the file secret store.
InvokeEnv runner_env(const fs::path& dir, const std::string& api_url) {
  // The runner is a separate process set up through its environment. Tests that need a deadline, a
  // certificate authority or another data folder add their entries to this map before they build
  // the client.
  return {{"QUILLSTAVE_TEST_VOLUMES", ""},
          {"QUILLSTAVE_DEMO_ROOT", (dir / "demo").string()},
          {"QUILLSTAVE_SECRET_STORE", "file"},
          {"ORVUNE_API_URL", api_url}};
}

TEST(AccountRunner, ANewcomerLogsInToTheLocalPadAndDeletingTheAccountErasesIt) {
  test::TempDir dir;
  // The service has to start first, because its address is only known once it is listening and the
  // runner gets that address at its start.
  test::DevService service({dir / "accounts.json", std::nullopt});
  InvokeClient runner(runner_env(dir.path(), service.url()));

  InvokeResult login =
      runner.call("free_tier_login_cmd", {{"email", "newcomer@example.com"}, {"password", service.password()}});
  ASSERT_TRUE(login.ok) << login.err.value_or("");
  // The profile's key is null although a pad is created: this field speaks of the account's own
  // key, while the pad shows up only in the events.
  EXPECT_EQ(login.ok->dump(),
            R"({"name":null,"email":"newcomer@example.com","email_verified":true,"key_uid_hex":null})");
  // The number and order of events are asserted before events[1] is used as the list.
  ASSERT_EQ(event_names(login), (std::vector<std::string>{"dongle:added", "dongle:list"}));
  const auto& list = login.events[1].payload;
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["is_demo"], true);
  EXPECT_EQ(list[0]["role"], "MASTER");
  EXPECT_EQ(list[0]["mount_point"], (dir / "demo").string());

  const std::string uid_hex = list[0]["key_uid_hex"].get<std::string>();
  KeyUid uid{};
  auto decoded = hex_decode(uid_hex);
  // The size check guards the copy into the fixed-size uid. The bytes are needed because the name
  // of the pad's entry in the secret store is derived from them.
  ASSERT_TRUE(decoded && decoded->size() == uid.size());
  std::copy(decoded->begin(), decoded->end(), uid.begin());
  const fs::path key_file = dir / "demo" / ".DEMO0001.dat";
  const fs::path log_file = list[0]["log_path"].get<std::string>();
  // The folder is worked out in the test's own process, so this relies on the runner coming to the
  // same default folder.
  auto secrets = FileSecretStore::default_folder();
  ASSERT_TRUE(secrets);
  const fs::path pad_key = *secrets / pad_fek_value_name(uid);
  // All three must exist now, or their absence after the deletion would prove nothing.
  ASSERT_TRUE(fs::exists(key_file));
  ASSERT_TRUE(fs::exists(log_file));
  ASSERT_TRUE(fs::exists(pad_key));

  // A second log-in keeps the same pad.
  InvokeResult again =
      runner.call("free_tier_login_cmd", {{"email", "newcomer@example.com"}, {"password", service.password()}});
  ASSERT_TRUE(again.ok);
  // No "dongle:added" this time: the pad is already listed, and the uid below confirms that it was
  // not replaced by a new one.
  ASSERT_EQ(event_names(again), (std::vector<std::string>{"dongle:list"}));
  EXPECT_EQ(again.events[0].payload[0]["key_uid_hex"], uid_hex);

  InvokeResult refused = runner.call("delete_account_cmd", {{"password", "wrong"}, {"confirm", "DELETE"}});
  EXPECT_EQ(refused.err, "Password is incorrect");
  EXPECT_TRUE(fs::exists(key_file));

  InvokeResult deleted = runner.call("delete_account_cmd", {{"password", service.password()}, {"confirm", "DELETE"}});
  ASSERT_TRUE(deleted.ok) << deleted.err.value_or("");
  // Success without a value arrives as JSON null, which is different from having no result.
  EXPECT_TRUE(deleted.ok->is_null());
  ASSERT_EQ(event_names(deleted), (std::vector<std::string>{"dongle:removed", "dongle:list"}));
  EXPECT_EQ(deleted.events[0].payload["key_uid_hex"], uid_hex);
  EXPECT_EQ(deleted.events[1].payload.dump(), "[]");
  // The deletion has to remove the key file, the log, the pad's settings file and the key in the
  // secret store; leaving one behind would keep part of the pad on the machine.
  EXPECT_FALSE(fs::exists(key_file));
  EXPECT_FALSE(fs::exists(log_file));
  EXPECT_FALSE(fs::exists(dir / "demo" / "demo.json"));
  EXPECT_FALSE(fs::exists(pad_key));

  EXPECT_EQ(runner.call("update_profile_cmd", {{"name", "Ann"}}).err, "NOT_LOGGED_IN");
  // A fresh scan must not bring the pad back.
  EXPECT_EQ(runner.call("dongle_scan_now").events.at(0).payload.dump(), "[]");
  EXPECT_EQ(runner.finish(), 0);
}

// The local pad's key can't be stored (here the file store's folder is taken
// by a file; on a desktop, a keyring with no default collection): the log-in
// fails with the cause for the gate to show, keeps no session and publishes
// no key; once the store works again the same log-in makes the pad.
TEST(AccountRunner, ALogInWhoseLocalPadCannotBeTurnedOnSaysWhyAndKeepsNoSession) {
  test::TempDir dir;
  test::DevService service({dir / "accounts.json", std::nullopt});
  InvokeEnv env = runner_env(dir.path(), service.url());
  // The data folder moves into the test's own directory, so the blocked store below affects no
  // other test and not the user's own data.
  env["XDG_DATA_HOME"] = (dir / "data").string();
  fs::create_directories(dir / "data/quillstave");
  test::write_text(dir / "data/quillstave/secrets", "not a folder");
  InvokeClient runner(env);
  // The same credentials are used twice, so the only thing that changes between the failure and
  // the success is the store.
  const test::InvokeJson credentials{{"email", "newcomer@example.com"}, {"password", service.password()}};

  InvokeResult login = runner.call("free_tier_login_cmd", credentials);
  ASSERT_FALSE(login.ok);
  const std::string text = login.err.value_or("");
  EXPECT_TRUE(text.starts_with("LOCAL_PAD_UNAVAILABLE: ")) << text;
  EXPECT_NE(text.find("secrets"), std::string::npos) << "the cause names the store: " << text;
  EXPECT_TRUE(login.events.empty()) << "no key was published";
  // The service accepted the password, but a log-in that ends without a pad must not leave tokens
  // behind.
  EXPECT_EQ(runner.call("update_profile_cmd", {{"name", "Ann"}}).err, "NOT_LOGGED_IN");

  fs::remove(dir / "data/quillstave/secrets");
  // The same runner process is used again: the earlier failure must not be remembered.
  InvokeResult again = runner.call("free_tier_login_cmd", credentials);
  ASSERT_TRUE(again.ok) << again.err.value_or("");
  ASSERT_EQ(event_names(again), (std::vector<std::string>{"dongle:added", "dongle:list"}));
  EXPECT_EQ(again.events[1].payload[0]["is_demo"], true);
  EXPECT_EQ(runner.finish(), 0);
}

TEST(AccountRunner, CommandsReadTheirKeys) {
  test::TempDir dir;
  // Nothing is expected to listen on port 1, so any command that gets as far as the network fails
  // quickly.
  InvokeClient runner(runner_env(dir.path(), "http://127.0.0.1:1"));
  EXPECT_EQ(runner.call("free_tier_login_cmd", {{"email", "a@b.example"}}).err,
            "command free_tier_login_cmd missing required key password");
  // The runner takes the key as newEmail, while the body sent to the service spells it new_email.
  // The two must not be mixed up.
  EXPECT_EQ(runner.call("change_email_cmd", {{"new_email", "a@b.example"}, {"password", "pw"}}).err,
            "command change_email_cmd missing required key newEmail");
  EXPECT_EQ(runner.call("delete_account_cmd", {{"password", "pw"}, {"confirm", 1}}).err,
            "invalid args `confirm` for command `delete_account_cmd`: invalid type: integer `1`, expected a string");
  // With the right keys the call gets past argument reading and is stopped by the session check
  // instead.
  EXPECT_EQ(runner.call("change_email_cmd", {{"newEmail", "a@b.example"}, {"password", "pw"}}).err, "NOT_LOGGED_IN");
  // The reset needs no session, so it goes on to the network and fails there.
  auto refused = runner.call("forgot_password_cmd", {{"email", "a@b.example"}});
  ASSERT_TRUE(refused.err);
  EXPECT_TRUE(refused.err->starts_with("Network error: ")) << *refused.err;
  EXPECT_EQ(runner.finish(), 0);
}

TEST(AccountRunner, TheRunnerTakesItsDeadlineFromItsEnvironment) {
  test::TempDir dir;
  test::LoopbackServer server;
  server.script(test::reply(200, "", test::ScriptedReply::Stall::BeforeAnswer));
  InvokeEnv env = runner_env(dir.path(), server.url());
  // 250 differs from the 300 ms used by the in-process tests, so the time in the error shows that
  // the runner took this value.
  env["QUILLSTAVE_TEST_ACCOUNT_DEADLINE_MS"] = "250";
  InvokeClient runner(env);
  EXPECT_EQ(runner.call("forgot_password_cmd", {{"email", "a@b.example"}}).err,
            "Network error: timed out after 250 ms waiting for the answer");
  EXPECT_EQ(runner.finish(), 0);

  // A value that isn't a number makes the runner exit with status 2 instead of falling back to a
  // default.
  env["QUILLSTAVE_TEST_ACCOUNT_DEADLINE_MS"] = "soon";
  InvokeClient refused(env);
  const int status = refused.finish();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
}

TEST(AccountRunner, ACertificateTheSystemDoesNotTrustIsRefused) {
  test::TempDir dir;
  const test::TestCertificate cert = test::make_test_certificate(dir.path());
  test::DevService service({dir / "accounts.json", cert});
  ASSERT_TRUE(service.url().starts_with("https://127.0.0.1:")) << service.url();
  const nlohmann::ordered_json login{{"email", "newcomer@example.com"}, {"password", service.password()}};

  // Without an authority file the runner must refuse the connection.
  InvokeClient untrusted(runner_env(dir.path(), service.url()));
  InvokeResult refused = untrusted.call("free_tier_login_cmd", login);
  ASSERT_TRUE(refused.err);
  EXPECT_TRUE(refused.err->starts_with("Network error: SSL certificate problem: self-signed certificate"))
      << *refused.err;

  // With the test's own authority the same service is reached...
  InvokeEnv env = runner_env(dir.path(), service.url());
  // A self-signed certificate is its own authority, so the same file serves for both.
  env["QUILLSTAVE_TEST_ACCOUNT_CA_FILE"] = cert.cert.string();
  InvokeClient trusted(env);
  InvokeResult login_ok = trusted.call("free_tier_login_cmd", login);
  ASSERT_TRUE(login_ok.ok) << login_ok.err.value_or("");
  EXPECT_EQ((*login_ok.ok)["email_verified"], true);

  // ...but only under a name the certificate holds.
  const std::string port = service.url().substr(service.url().rfind(':') + 1);
  // Port and authority stay the same and only the host name changes, so the failure comes from the
  // name check.
  env["ORVUNE_API_URL"] = "https://localhost:" + port;
  InvokeClient wrong_name(env);
  InvokeResult mismatch = wrong_name.call("free_tier_login_cmd", login);
  ASSERT_TRUE(mismatch.err);
  // Only the prefix and the host name are checked, leaving the rest of the wording to the TLS
  // library.
  EXPECT_TRUE(mismatch.err->starts_with("Network error: ")) << *mismatch.err;
  EXPECT_NE(mismatch.err->find("localhost"), std::string::npos) << *mismatch.err;
}

}  // namespace
}  // namespace qs
