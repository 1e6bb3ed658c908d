// The second factor's changes crashed at each of their writes: a runner
// prepares a vault, is told to kill itself (SIGKILL) when the write-fault
// hook is asked about its step number k, and runs the change; a fresh runner
// then finds the vault open without a code, or locked and opened by a good
// code (a wrong one refused). k goes up until the change runs to its end, so
// every point between two writes of every file (auth blob copies, the
// catalogue and its sidecar, metadata.dat) is crashed once. Codes come from
// the real clock; every check accepts one step of skew.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "crypto/base32.hpp"
#include "crypto/totp.hpp"
#include "runner_fixture.hpp"
#include "support/file_helpers.hpp"
#include "vault/second_factor/auth_blob.hpp"

namespace qs {
namespace {

namespace fs = std::filesystem;
using test::err_text;
using test::InvokeClient;
using test::InvokeJson;
using test::InvokeResult;
using test::ok_text;

using Secret = std::vector<std::uint8_t>;

std::string code_of(const Secret& secret) {
  return totp_code_at(secret, static_cast<std::uint64_t>(system_unix_seconds()));
}

// Six digits that are the code of none of the secrets near now.
std::string code_of_none(const std::vector<Secret>& secrets) {
  const auto now = static_cast<std::uint64_t>(system_unix_seconds());
  for (int n = 0;; ++n) {
    const std::string c = fmt::format("{:06}", n);
    bool used = false;
    for (const Secret& s : secrets)
      for (int step = -4; step <= 4; ++step) used |= c == totp_code_at(s, now + 30 * step);
    if (!used) return c;
  }
}

// One vault prepared for a change, in the runner that is to run it.
struct Prepared {
  std::uint64_t vault = 0;
  fs::path a, b;
  Secret old_secret;  // the protected vault's secret, if it had one
  Secret new_secret;  // the secret a set-up brings in
};

// A change of the second factor: how a vault is brought to the state
// before it, the command, whether the vault is protected before it and once
// it ran to its end (by the new secret), and whether a crash in between may
// leave the old secret's code good (alone, or beside the new one).
struct Change {
  const char* name;
  std::function<void(InvokeClient&, Prepared&)> prepare;
  const char* command;
  bool starts_protected;
  bool ends_protected;
  bool old_code_may_stay;
};

class TwofaKills : public test::RunnerTest {
 protected:
  test::InvokeEnv same_environment() const {
    return {{"QUILLSTAVE_TEST_VOLUMES", ""},
            {"QUILLSTAVE_DEMO_ROOT", demo_root().string()},
            {"QUILLSTAVE_SECRET_STORE", "file"}};
  }

  static Secret start(InvokeClient& runner, std::uint64_t vault) {
    InvokeResult r = runner.call("setup_2fa_start", {{"vaultId", vault}});
    EXPECT_TRUE(r.ok) << r.err.value_or("");
    return r.ok ? base32_decode((*r.ok)["secret_base32"].get<std::string>()).value_or(Secret{}) : Secret{};
  }
  // The vault protected by a secret of its own, the old one of the change.
  static void protect(InvokeClient& runner, Prepared& p) {
    p.old_secret = start(runner, p.vault);
    InvokeResult r = runner.call("setup_2fa_confirm", {{"vaultId", p.vault}, {"code", code_of(p.old_secret)}});
    EXPECT_TRUE(r.ok) << r.err.value_or("");
  }

  // A new vault on two fresh folders, created in the runner.
  Prepared new_vault(InvokeClient& runner, const std::string& tag) {
    Prepared p{0, location(tag + "-a"), location(tag + "-b"), {}, {}};
    InvokeJson locs = InvokeJson::array();
    for (const fs::path& l : {p.a, p.b})
      locs.push_back({{"kind", 0}, {"locator", l.string()}, {"display_name", l.filename().string()}, {"active", true}});
    InvokeResult r = runner.call("create_vault_cmd", {{"req", {{"name", tag}, {"locations", locs}}}});
    EXPECT_TRUE(r.ok) << r.err.value_or("");
    if (r.ok) p.vault = (*r.ok)["vault_id"].get<std::uint64_t>();
    return p;
  }

  // What a fresh runner finds: "open", or "locked" once the codes of the
  // other known secrets and a wrong code were refused and one of the good
  // secrets' codes unlocked it; anything else is the answer that came
  // instead.
  std::string found_after(const Prepared& p, const std::vector<Secret>& good) {
    InvokeClient fresh(same_environment());
    if (!fresh.call("enable_demo_mode_cmd").ok) return "no local pad";
    InvokeResult begun = fresh.call("begin_unlock", {{"vaultId", p.vault}});
    if (!begun.ok) return "begin_unlock: " + err_text(begun);
    if (!(*begun.ok)["requires_totp"].get<bool>()) return "open";
    std::vector<Secret> known;
    for (const Secret* s : {&p.old_secret, &p.new_secret})
      if (!s->empty()) known.push_back(*s);
    std::vector<std::string> refused{code_of_none(known)};
    for (const Secret& s : known)
      if (std::find(good.begin(), good.end(), s) == good.end()) refused.push_back(code_of(s));
    for (const std::string& code : refused) {
      InvokeResult r = fresh.call("complete_unlock", {{"vaultId", p.vault}, {"code", code}});
      if (err_text(r) != "invalid TOTP code") return "a code that is not good: " + ok_text(r);
    }
    for (const Secret& s : good) {
      InvokeResult r = fresh.call("complete_unlock", {{"vaultId", p.vault}, {"code", code_of(s)}});
      if (!r.ok) continue;
      InvokeResult again = fresh.call("begin_unlock", {{"vaultId", p.vault}});
      if (!again.ok || (*again.ok)["requires_totp"].get<bool>()) return "unlocked, then " + ok_text(again);
      return "locked";
    }
    return "locked, and no good code unlocks it";
  }
};

TEST_F(TwofaKills, ACrashAtAnyWriteOfASetUpOrARemovalLeavesAVaultThatOpens) {
  enable_local_pad();
  const std::vector<Change> changes = {
      {"set-up of an open vault", [](InvokeClient& r, Prepared& p) { p.new_secret = start(r, p.vault); },
       "setup_2fa_confirm", false, true, false},
      {"set-up over the copy an interrupted removal left",
       [](InvokeClient& r, Prepared& p) {
         protect(r, p);
         const fs::path sys = vault_sys_dir(p.b.string(), p.vault);
         std::vector<fs::path> left;
         for (const auto& e : fs::directory_iterator(sys))
           if (e.path().filename() != "metadata.dat") left.push_back(e.path());
         ASSERT_EQ(left.size(), 1u);
         const auto copy = test::slurp(left[0]);
         ASSERT_TRUE(r.call("remove_2fa", {{"vaultId", p.vault}, {"code", code_of(p.old_secret)}}).ok);
         test::spit(left[0], copy);
         p.new_secret = start(r, p.vault);
       },
       "setup_2fa_confirm", false, true, false},
      {"a new secret for an unlocked vault",
       [](InvokeClient& r, Prepared& p) {
         protect(r, p);
         ASSERT_TRUE(r.call("complete_unlock", {{"vaultId", p.vault}, {"code", code_of(p.old_secret)}}).ok);
         p.new_secret = start(r, p.vault);
       },
       "setup_2fa_confirm", true, true, true},
      {"removal", protect, "remove_2fa", true, false, true},
  };

  for (std::size_t row = 0; row < changes.size(); ++row) {
    const Change& change = changes[row];
    std::uint64_t kill_at = 0;
    for (bool finished = false; !finished; ++kill_at) {
      SCOPED_TRACE(testing::Message() << change.name << ", killed before write " << kill_at);
      Prepared p;
      {
        InvokeClient runner(same_environment());
        ASSERT_TRUE(runner.call("enable_demo_mode_cmd").ok);
        p = new_vault(runner, fmt::format("r{}-k{}", row, kill_at));
        change.prepare(runner, p);
        if (HasFatalFailure()) return;
        ASSERT_TRUE(runner.call("test_kill_at_write", {{"after", kill_at}}).ok);
        // A set-up confirms the new secret; the removal gives the old one's code.
        const Secret& secret = p.new_secret.empty() ? p.old_secret : p.new_secret;
        try {
          InvokeResult r = runner.call(change.command, {{"vaultId", p.vault}, {"code", code_of(secret)}});
          EXPECT_TRUE(r.ok) << r.err.value_or("");
          finished = true;
        } catch (const std::runtime_error&) {
          // The runner died inside the command.
        }
        const int status = runner.finish();
        if (finished)
          EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        else
          EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
      }
      std::vector<Secret> good;
      if (!p.new_secret.empty()) good.push_back(p.new_secret);
      if (!finished && change.old_code_may_stay) good.push_back(p.old_secret);
      const std::string found = found_after(p, good);
      if (finished)
        EXPECT_EQ(found, change.ends_protected ? "locked" : "open");
      else if (change.starts_protected && change.ends_protected)
        EXPECT_EQ(found, "locked");
      else
        EXPECT_TRUE(found == "open" || found == "locked") << found;
    }
    EXPECT_GT(kill_at, 8u) << change.name << ": every write was crashed once";
  }
}

}  // namespace
}  // namespace qs
