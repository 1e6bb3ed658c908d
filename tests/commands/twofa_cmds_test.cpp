// The second factor through the real runner, the local pad standing in as
// the MASTER drive: set up with a code from the secret the page was shown,
// unlocked in a fresh runner, refused a new secret while locked, removed.
// Codes come from the real clock; every check accepts one step of skew, so
// a step boundary between the test and the runner does no harm.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "crypto/base32.hpp"
#include "crypto/totp.hpp"
#include "key_pad/pad_fixture.hpp"
#include "runner_fixture.hpp"
#include "support/file_helpers.hpp"
#include "vault/metadata/metadata_file.hpp"
#include "vault/second_factor/auth_blob.hpp"

namespace qs {
namespace {

using test::names_in;

namespace fs = std::filesystem;
using test::err_text;
using test::InvokeJson;
using test::InvokeResult;
using test::ok_text;
using test::quoted;
using test::slurp;

constexpr std::string_view kNoRepairs =
    R"("integrity_ok":true,"integrity_had_repairs":false,"integrity_unrecoverable_objects":0,"integrity_summaries":[])";

// One step is 30 seconds, so `steps` of -1 gives the code of the period before and 1 that of the
// next.
std::string code_now(const std::vector<std::uint8_t>& secret, int steps = 0) {
  return totp_code_at(secret, static_cast<std::uint64_t>(system_unix_seconds() + 30 * steps));
}

// Six digits that are the code of no step near now.
std::string wrong_code(const std::vector<std::uint8_t>& secret) {
  // The inner loop rules out at most nine codes, so one of the first ten candidates is free and
  // the loop ends. Four steps either way is wider than the one step of skew the checks accept,
  // which leaves room for the clock to move on before the code is used.
  for (int n = 0;; ++n) {
    const std::string c = fmt::format("{:06}", n);
    bool used = false;
    for (int s = -4; s <= 4; ++s) used |= c == code_now(secret, s);
    if (!used) return c;
  }
}

// The helpers that take a runner can ask either the fixture's own `runner_` or a second one
// started in the same environment. Their checks are EXPECTs, which let the test go on after a
// failure, so each helper that returns a value falls back to 0, an empty secret or false.
class TwofaCommands : public test::RunnerTest {
 protected:
  std::uint64_t create_vault(const std::vector<fs::path>& locations) {
    InvokeJson locs = InvokeJson::array();
    for (const auto& l : locations)
      locs.push_back({{"kind", 0}, {"locator", l.string()}, {"display_name", l.filename().string()}, {"active", true}});
    // Location names come from the last part of the path, so a folder "b" is later reported as "b"
    // in the offline message.
    InvokeResult r = call("create_vault_cmd", {{"req", {{"name", "Safe"}, {"locations", locs}}}});
    EXPECT_TRUE(r.ok) << r.err.value_or("");
    return r.ok ? (*r.ok)["vault_id"].get<std::uint64_t>() : 0;
  }

  // setup_2fa_start; the secret behind the reply.
  std::vector<std::uint8_t> start(test::InvokeClient& runner, std::uint64_t vault) {
    InvokeResult r = runner.call("setup_2fa_start", {{"vaultId", vault}});
    EXPECT_TRUE(r.ok) << r.err.value_or("");
    if (!r.ok) return {};
    auto secret = base32_decode((*r.ok)["secret_base32"].get<std::string>());
    EXPECT_TRUE(secret);
    return secret.value_or(std::vector<std::uint8_t>{});
  }

  // Looks at the first list entry only, so it suits tests that hold a single vault. A failed call
  // also reads as false, which makes EXPECT_TRUE the stronger use of it.
  bool flag_in_list(test::InvokeClient& runner) {
    InvokeResult r = runner.call("list_vaults_cmd");
    return r.ok && (*r.ok)[0]["requires_totp"].get<bool>();
  }

  // Replies are compared as whole text, so the order of the keys and the absence of others are
  // part of what is checked.
  std::string begin_reply(bool locked) {
    return std::string(R"({"requires_totp":)") + (locked ? "true" : "false") + "," + std::string(kNoRepairs) + "}";
  }

  // The demo root is the one the fixture's runner uses, so a second process sees the vaults the
  // first one made and shares nothing held in its memory.
  test::InvokeEnv same_environment() const {
    return {{"QUILLSTAVE_TEST_VOLUMES", ""},
            {"QUILLSTAVE_DEMO_ROOT", demo_root().string()},
            {"QUILLSTAVE_SECRET_STORE", "file"}};
  }
};

TEST_F(TwofaCommands, SetUpUnlockInAFreshRunnerAndRemove) {
  const test::LocalPad pad = enable_local_pad();
  const fs::path a = location("a"), b = location("b");
  const std::uint64_t vault = create_vault({a, b});

  InvokeResult started = call("setup_2fa_start", {{"vaultId", vault}});
  ASSERT_TRUE(started.ok) << started.err.value_or("");
  const std::string b32 = (*started.ok)["secret_base32"].get<std::string>();
  // The URL names the vault by its id in sixteen digits, so this text holds only while the vault
  // is the first one created here. The secret cannot be known beforehand; the test requires the
  // URL and the separate field to carry the same one.
  EXPECT_EQ(ok_text(started), R"({"otpauth_url":"otpauth://totp/Orvune%20Vault:vault-0000000000000001?secret=)" + b32 +
                                  R"(&issuer=Orvune%20Vault&algorithm=SHA1&digits=6&period=30","secret_base32":")" +
                                  b32 + R"("})");
  const auto secret = *base32_decode(b32);

  const SecretBytes tail = local_pad_tail(pad);
  // The name is derived from the pad's tail and the vault id, not from the location, so both
  // copies bear the same file name.
  const std::string name = auth_blob_file_name(tail.span(), vault);
  const fs::path blob_a = vault_sys_dir(a.string(), vault) / name;
  const fs::path blob_b = vault_sys_dir(b.string(), vault) / name;
  // A wrong code must not use up the pending secret: the next call confirms that same secret
  // without a new start.
  EXPECT_EQ(err_text(call("setup_2fa_confirm", {{"vaultId", vault}, {"code", wrong_code(secret)}})),
            "invalid TOTP code");
  InvokeResult confirmed = call("setup_2fa_confirm", {{"vaultId", vault}, {"code", code_now(secret)}});
  EXPECT_EQ(ok_text(confirmed),
            R"({"ok":true,"written_paths":[)" + quoted(blob_a.string()) + "," + quoted(blob_b.string()) + "]}");
  // The copies are equal byte for byte, so either one can stand for both in the checks below.
  EXPECT_EQ(slurp(blob_a), slurp(blob_b));
  // An ASSERT, because the next line reads the byte at index 5 and a shorter file would be read
  // past its end.
  ASSERT_GT(slurp(blob_a).size(), 5u);
  EXPECT_EQ(slurp(blob_a)[5], 0x03) << "requires_totp and, replicateAll absent, replicate_all";
  EXPECT_TRUE(flag_in_list(runner_));

  // A new secret for the locked vault is refused.
  const auto other = start(runner_, vault);
  // Starting again is allowed and hands out a secret; the refusal comes at confirmation, even with
  // a code that fits. Confirming the first secret therefore did not leave the vault unlocked in
  // this runner.
  EXPECT_EQ(
      err_text(call("setup_2fa_confirm", {{"vaultId", vault}, {"code", code_now(other)}, {"replicateAll", nullptr}})),
      "vault is already protected by 2FA; unlock it or remove 2FA first");

  // A fresh run finds every vault locked.
  test::InvokeClient fresh(same_environment());
  // The new process has no key drive until the demo pad is switched on, and the calls below depend
  // on it.
  ASSERT_TRUE(fresh.call("enable_demo_mode_cmd").ok);
  EXPECT_EQ(ok_text(fresh.call("begin_unlock", {{"vaultId", vault}})), begin_reply(true));
  EXPECT_EQ(err_text(fresh.call("complete_unlock", {{"vaultId", vault}, {"code", wrong_code(secret)}})),
            "invalid TOTP code");
  // The refused secret must have left no trace: its code, good for itself, opens nothing.
  EXPECT_EQ(err_text(fresh.call("complete_unlock", {{"vaultId", vault}, {"code", code_now(other)}})),
            "invalid TOTP code");
  // Two failed attempts change nothing, so the vault is still reported as locked before the good
  // code is tried.
  EXPECT_EQ(ok_text(fresh.call("begin_unlock", {{"vaultId", vault}})), begin_reply(true));
  // Blanks around the code are ignored, as when a code is pasted.
  EXPECT_EQ(ok_text(fresh.call("complete_unlock", {{"vaultId", vault}, {"code", " " + code_now(secret) + " "}})),
            R"({"ok":true,)" + std::string(kNoRepairs) + "}");
  // The unlock is remembered by this runner, so a later begin_unlock asks for no code although the
  // blobs are still in place.
  EXPECT_EQ(ok_text(fresh.call("begin_unlock", {{"vaultId", vault}})), begin_reply(false));

  EXPECT_EQ(ok_text(fresh.call("remove_2fa", {{"vaultId", vault}, {"code", code_now(secret)}})),
            R"({"ok":true,"removed_paths":[)" + quoted(blob_a.string()) + "," + quoted(blob_b.string()) + "]}");
  EXPECT_FALSE(fs::exists(blob_a) || fs::exists(blob_b));
  EXPECT_FALSE(flag_in_list(fresh));
  // Removal reaches further than the blob files: the flag inside each location's metadata.dat must
  // be cleared too.
  for (const fs::path& loc : {a, b}) {
    auto meta = read_metadata_dat(metadata_path(loc, vault), tail.span());
    ASSERT_TRUE(meta) << meta.error();
    EXPECT_FALSE(meta->metadata.requires_totp);
  }
  // The code is still right for the old secret, so this shows that the protection is looked up
  // before the code matters.
  EXPECT_EQ(err_text(fresh.call("remove_2fa", {{"vaultId", vault}, {"code", code_now(secret)}})),
            "vault is not protected by 2FA");
  EXPECT_EQ(fresh.finish(), 0);
  EXPECT_EQ(runner_.finish(), 0);
}

TEST_F(TwofaCommands, AnOfflineActiveLocationMakesConfirmationWriteNothing) {
  const test::LocalPad pad = enable_local_pad();
  const fs::path a = location("a"), b = location("b");
  const std::uint64_t vault = create_vault({a, b});
  // The folder goes only after the vault was created on it, so the catalogue still lists b as an
  // active location.
  fs::remove_all(b);
  const auto secret = start(runner_, vault);
  EXPECT_EQ(err_text(call("setup_2fa_confirm", {{"vaultId", vault}, {"code", code_now(secret)}})),
            "Some vault locations are offline or unreachable: b (" + b.string() + ")");
  // Location a is reachable and still gets no blob: an offline active location stops the change
  // before the first write, so the copies cannot end up differing.
  EXPECT_EQ(names_in(vault_sys_dir(a.string(), vault)), std::vector<std::string>{"metadata.dat"});
  EXPECT_FALSE(flag_in_list(runner_));
  EXPECT_EQ(ok_text(call("begin_unlock", {{"vaultId", vault}})), begin_reply(false));

  // The secret waited: once b is back, the same code still confirms.
  fs::create_directories(b);
  // b comes back as an empty folder, so confirmation has to succeed without the vault folders that
  // once stood there.
  EXPECT_TRUE(call("setup_2fa_confirm", {{"vaultId", vault}, {"code", code_now(secret)}}).ok);
  EXPECT_EQ(runner_.finish(), 0);
}

TEST_F(TwofaCommands, KeysOfTheSevenCommands) {
  enable_local_pad();
  // The snake-case key is not taken as an alias; it is ignored and the parameter counts as
  // missing.
  for (const char* cmd : {"setup_2fa_start", "begin_unlock", "vault_repair_missing"})
    EXPECT_EQ(err_text(call(cmd, {{"vault_id", 1}})), "missing parameter: vaultId") << cmd;
  EXPECT_EQ(err_text(call("vault_repair_integrity", {{"runId", "r"}})), "missing parameter: vaultId");
  EXPECT_EQ(err_text(call("vault_repair_integrity", {{"vaultId", 1}})), "missing parameter: runId");
  // The two wordings come from two stages: a missing `code` is refused as a required key of the
  // command, while a missing `vaultId` is reported as a parameter.
  for (const char* cmd : {"setup_2fa_confirm", "remove_2fa", "complete_unlock"}) {
    EXPECT_EQ(err_text(call(cmd, {{"vaultId", 1}})), std::string("command ") + cmd + " missing required key code");
    EXPECT_EQ(err_text(call(cmd, {{"code", "123456"}})), "missing parameter: vaultId") << cmd;
  }
  // rfind with position 0 yields 0 only if the text starts with this prefix, so the rest of the
  // message is left open.
  EXPECT_EQ(err_text(call("setup_2fa_confirm", {{"vaultId", 1}, {"code", "123456"}, {"replicateAll", "yes"}}))
                .rfind("invalid args `replicateAll` for command `setup_2fa_confirm`", 0),
            0u);
  // No vault was created in this test, so starting a set-up does not need vault 1 to exist. Issuer
  // and label are percent-encoded: the blank becomes %20 and the ampersand %26, which would
  // otherwise split the query.
  InvokeResult named = call("setup_2fa_start", {{"vaultId", 1}, {"issuer", "Me & Co"}, {"label", "Tax 2024"}});
  ASSERT_TRUE(named.ok) << named.err.value_or("");
  EXPECT_EQ((*named.ok)["otpauth_url"].get<std::string>().rfind("otpauth://totp/Me%20%26%20Co:Tax%202024?secret=", 0),
            0u);
  EXPECT_EQ(runner_.finish(), 0);
}

}  // namespace
}  // namespace qs
