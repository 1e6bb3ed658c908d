/*
 * Takes a vault's TOTP second factor through set-up, confirmation, unlocking, replacement and
 * removal. Four pieces of state have to agree: the pending secret in memory, the auth blob copy at
 * each location, the catalogue's flag and the set of unlocked vaults. Confirmation writes the
 * copies before it sets the flag, and removal clears the flag before it deletes copies, so an
 * interrupted change does not leave a flag without a blob. Injected write faults check that a
 * change which fails goes back where it can. Clocks are fixed, so the codes depend only on the
 * secret and the chosen step.
 */
#include "vault/second_factor/second_factor.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/byte_writer.hpp"
#include "base/io_error.hpp"
#include "base/le_bytes.hpp"
#include "crypto/base32.hpp"
#include "files/write_faults.hpp"
#include "key_pad/pad_log.hpp"
#include "vault/catalogue/vdir_file.hpp"
#include "vault/metadata/metadata_file.hpp"
#include "vault/second_factor/auth_blob.hpp"
#include "vault/second_factor/unlock_set.hpp"
#include "vault/vault_state_fixture.hpp"

namespace qs {
namespace {

namespace fs = std::filesystem;
using test::slurp;
using test::spit;
using vault_test::WriteFaultScope;

constexpr std::int64_t kNow = 1'700'000'015;  // 15 s into its step

// The clock stands still at t, so a slow test run cannot slip into the next TOTP step.
UnixClock clock_at(std::int64_t t) {
  return [t] { return t; };
}

// A catalogue of format 1 (no flags) holding one vault at one active location.
void write_version1_catalogue(const vault_test::TestDrive& drive, std::uint64_t vault_id, const fs::path& locator) {
  // Order and width of these writes are the format itself: the catalogue's header fields, one
  // vault entry, then one location entry. Moving or resizing a field shifts everything behind it.
  ByteWriter w;
  w.bytes(std::vector<std::uint8_t>{'V', 'D', 'I', 'R', kVdirVersion1});
  w.put(std::uint32_t{3});   // generation
  w.put(std::uint16_t{1});   // vaults
  w.put(std::uint16_t{1});   // locations
  w.put(std::uint64_t{10});  // created
  w.put(std::uint64_t{20});  // updated
  w.bytes(std::vector<std::uint8_t>(kVdirReservedLen, 0));
  w.put(vault_id);
  w.string("Old vault");
  w.put(std::uint32_t{1});  // entry version
  w.put(std::uint64_t{10});
  w.put(std::uint64_t{20});
  w.put(std::uint16_t{1});  // storage count
  w.flag(false);            // deleted
  w.put(vault_id);
  w.put(std::uint16_t{1});  // target id
  w.put(std::uint8_t{0});   // Local
  w.put(std::uint8_t{0});   // priority
  w.flag(true);             // active
  w.string(locator.string());
  w.string("old");
  w.put(std::uint64_t{10});
  w.put(std::uint64_t{20});
  w.flag(false);
  const auto body = w.take();
  // The tag is keyed from the drive's own key and covers the body alone. The log header is put in
  // front afterwards and is not part of what is authenticated.
  auto key = derive_vdir_key(test::key_at(drive.key_path));
  ASSERT_TRUE(key);
  const auto tag = vdir_hmac(key->key.span(), body);
  const auto header = build_otpl_header(fresh_log_header(drive.identity()));
  std::vector<std::uint8_t> log(header.begin(), header.end());
  log.insert(log.end(), body.begin(), body.end());
  log.insert(log.end(), tag.begin(), tag.end());
  spit(drive.log_path, log);
}

// Each test starts with one unprotected vault that is active at both a and b. The helpers read the
// drive and the locations directly where they can, so a test sees what was stored and not what a
// call claimed.
class SecondFactor : public vault_test::VaultStateTest {
 protected:
  // Starts a set-up and answers the secret the page was shown.
  std::vector<std::uint8_t> start() {
    // Without an issuer or account name the defaults are used. Errors are recorded with EXPECT,
    // and an empty secret is returned, because ASSERT needs a void function.
    auto r = start_totp_setup(*state, id, std::nullopt, std::nullopt);
    EXPECT_TRUE(r) << (r ? "" : r.error());
    auto secret = r ? base32_decode(r->secret_base32) : std::nullopt;
    EXPECT_TRUE(secret);
    return secret.value_or(std::vector<std::uint8_t>{});
  }
  // The code of the secret `steps` steps away from now.
  static std::string code(const std::vector<std::uint8_t>& secret, int steps = 0) {
    // One step is 30 seconds, so steps = -1 asks for the code at kNow - 30. The sum is signed and
    // is cast last, which lets negative steps work.
    return totp_code_at(secret, static_cast<std::uint64_t>(kNow + 30 * steps));
  }
  // A six-digit code that no step near now has.
  static std::string wrong(const std::vector<std::uint8_t>& secret) {
    // Counts up from 000000 and skips the codes of the seven steps from -3 to 3. Seven codes can
    // block at most seven candidates, so the loop ends by n = 7. A fixed wrong code could by
    // chance be a valid one.
    for (int n = 0;; ++n) {
      std::string c = fmt::format("{:06}", n);
      bool used = false;
      for (int s = -3; s <= 3; ++s) used |= c == code(secret, s);
      if (!used) return c;
    }
  }
  // Leaves the vault protected but not unlocked: confirming a set-up does not count as an unlock.
  std::vector<std::uint8_t> protect() {
    auto secret = start();
    auto r = confirm_totp_setup(*state, test::pad_keys(), id, code(secret), true, clock_at(kNow));
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return secret;
  }
  bool flag_set() {
    // Reads the catalogue from the drive's log. Index 0 is enough because the fixture makes a
    // single vault; an unreadable catalogue counts as no flag.
    auto vaults = list_vdir_vaults(test::key_at(drive.key_path), drive.log_path);
    return vaults && vaults->at(0).requires_totp;
  }
  bool requires_code() {
    // This is more than a query: when no code is needed, begin_vault_unlock also unlocks the
    // vault. Tests that need it locked afterwards have to call forget_vault_unlocks.
    auto r = begin_vault_unlock(*state, test::pad_keys(), id);
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r && r->requires_totp;
  }
  fs::path blob_at(const fs::path& loc) const {
    return vault_sys_dir(loc.string(), id) / auth_blob_file_name(tail(), id);
  }
  bool pending() {
    // The result is dereferenced without a check, so this may be called only while the
    // pending_totp lock is not poisoned.
    return *state->pending_totp.read([&](const PendingTotp& p) { return p.contains(id); });
  }
  std::expected<UnlockResult, std::string> unlock(std::string_view c, std::int64_t t = kNow) {
    return complete_vault_unlock(*state, test::pad_keys(), id, c, clock_at(t));
  }

  fs::path a = location("a");
  fs::path b = location("b");
  std::uint64_t id = create_vault({a, b});
};

TEST_F(SecondFactor, SetUpUnlockAndRemove) {
  EXPECT_FALSE(requires_code()) << "a vault without the factor opens";
  // The question above has just unlocked the vault. Without this, the later requires_code() would
  // answer false although the factor is set up.
  forget_vault_unlocks(*state, id);

  auto started = start_totp_setup(*state, id, std::nullopt, std::nullopt);
  ASSERT_TRUE(started) << started.error();
  // 32 base32 characters of 5 bits each make 160 bits, which is a 20-byte secret without padding.
  EXPECT_EQ(started->secret_base32.size(), 32u);
  EXPECT_EQ(started->otpauth_url,
            "otpauth://totp/Orvune%20Vault:vault-0000000000000001?secret=" + started->secret_base32 +
                "&issuer=Orvune%20Vault&algorithm=SHA1&digits=6&period=30");
  const auto secret = *base32_decode(started->secret_base32);
  EXPECT_TRUE(pending());
  EXPECT_FALSE(fs::exists(blob_at(a))) << "starting touches no file";

  // The code of the step before is accepted, which allows for a slow typist or a clock that runs a
  // little behind.
  auto confirmed = confirm_totp_setup(*state, test::pad_keys(), id, code(secret, -1), true, clock_at(kNow));
  ASSERT_TRUE(confirmed) << confirmed.error();
  EXPECT_EQ(confirmed->written_paths, (std::vector<std::string>{blob_at(a).string(), blob_at(b).string()}));
  EXPECT_EQ(to_json(*confirmed).dump(),
            R"({"ok":true,"written_paths":[")" + blob_at(a).string() + R"(",")" + blob_at(b).string() + R"("]})");
  EXPECT_FALSE(pending());
  EXPECT_TRUE(flag_set());
  // The flag is also kept in the vault's metadata at the location, beside the one in the
  // catalogue.
  auto meta = read_metadata_dat(metadata_path(a, id), tail());
  ASSERT_TRUE(meta) << meta.error();
  EXPECT_TRUE(meta->metadata.requires_totp);

  EXPECT_TRUE(requires_code());
  EXPECT_EQ(unlock(wrong(secret)).error(), "invalid TOTP code");
  // Two steps ahead is outside the window, while one step ahead passes below. The failed attempts
  // leave the vault locked.
  EXPECT_EQ(unlock(code(secret, 2)).error(), "invalid TOTP code");
  EXPECT_TRUE(requires_code());
  // Unlocking trims blanks and tabs around the code; confirming a set-up does not.
  auto unlocked = unlock("  " + code(secret, 1) + "\t");
  ASSERT_TRUE(unlocked) << unlocked.error();
  EXPECT_EQ(to_json(*unlocked).dump(),
            R"({"ok":true,"integrity_ok":true,"integrity_had_repairs":false,"integrity_unrecoverable_objects":0,)"
            R"("integrity_summaries":[]})");
  // The vault is still protected, yet requires_totp is false: the reply says whether a code is
  // needed now, not whether the factor exists.
  auto begun = begin_vault_unlock(*state, test::pad_keys(), id);
  ASSERT_TRUE(begun);
  EXPECT_EQ(to_json(*begun).dump(), R"({"requires_totp":false,"integrity_ok":true,"integrity_had_repairs":false,)"
                                    R"("integrity_unrecoverable_objects":0,"integrity_summaries":[]})");

  EXPECT_EQ(remove_totp_factor(*state, test::pad_keys(), id, wrong(secret), clock_at(kNow)).error(),
            "invalid TOTP code");
  auto removed = remove_totp_factor(*state, test::pad_keys(), id, " " + code(secret) + " ", clock_at(kNow));
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(removed->removed_paths, (std::vector<std::string>{blob_at(a).string(), blob_at(b).string()}));
  EXPECT_FALSE(fs::exists(blob_at(a)) || fs::exists(blob_at(b)));
  EXPECT_FALSE(flag_set());
  EXPECT_TRUE(is_vault_unlocked(state->unlocked_vaults, test::test_uid(), id))
      << "removing the factor keeps the unlock";
  // Protection is checked before the text of the code, so even a malformed code gets this answer.
  EXPECT_EQ(remove_totp_factor(*state, test::pad_keys(), id, "nonsense", clock_at(kNow)).error(),
            "vault is not protected by 2FA");
}

TEST_F(SecondFactor, ConfirmationKeepsThePendingSecretUntilItSucceeds) {
  const auto first = start();
  const auto second = start();  // replaces the first
  ASSERT_NE(first, second);
  // There is one pending secret per vault, so the second start made the first secret's codes
  // useless. A refused code does not use up the pending secret.
  EXPECT_EQ(confirm_totp_setup(*state, test::pad_keys(), id, code(first), true, clock_at(kNow)).error(),
            "invalid TOTP code");
  EXPECT_EQ(confirm_totp_setup(*state, test::pad_keys(), id, " " + code(second), true, clock_at(kNow)).error(),
            "invalid TOTP code")
      << "set-up takes the code as given";
  EXPECT_EQ(confirm_totp_setup(*state, test::pad_keys(), id, code(second, 2), true, clock_at(kNow)).error(),
            "invalid TOTP code");
  EXPECT_TRUE(pending());

  // An active location gone offline: nothing written, no flag, secret kept.
  const fs::path b_away = dir / "b-away";
  // Moving the directory away takes the location offline but keeps its contents, so it can come
  // back for the successful try.
  fs::rename(b, b_away);
  EXPECT_EQ(confirm_totp_setup(*state, test::pad_keys(), id, code(second), true, clock_at(kNow)).error(),
            "Some vault locations are offline or unreachable: b (" + b.string() + ")");
  EXPECT_FALSE(fs::exists(blob_at(a)));
  EXPECT_FALSE(flag_set());
  EXPECT_TRUE(pending());
  fs::rename(b_away, b);

  // The false is stored in the blob as replicate_all. It does not limit this write: the copy read
  // next is the one at b.
  auto ok = confirm_totp_setup(*state, test::pad_keys(), id, code(second), false, clock_at(kNow));
  ASSERT_TRUE(ok) << ok.error();
  auto blob = read_auth_blob(blob_at(b));
  ASSERT_TRUE(blob) << blob.error();
  EXPECT_FALSE(blob->replicate_all);
  // Success consumed the pending secret, so the same valid code cannot confirm twice.
  EXPECT_EQ(confirm_totp_setup(*state, test::pad_keys(), id, code(second), true, clock_at(kNow)).error(),
            "no pending TOTP secret for this vault; call setup_2fa_start first");
}

TEST_F(SecondFactor, AProtectedVaultTakesANewSecretOnlyOnceUnlocked) {
  const auto old_secret = protect();
  const auto before = slurp(blob_at(a));
  // Starting is allowed on a protected vault because it changes only the pending secret in memory.
  // The old secret stays in force until a confirmation succeeds.
  const auto new_secret = start();
  EXPECT_EQ(confirm_totp_setup(*state, test::pad_keys(), id, code(new_secret), true, clock_at(kNow)).error(),
            "vault is already protected by 2FA; unlock it or remove 2FA first");
  EXPECT_TRUE(pending());
  EXPECT_EQ(slurp(blob_at(a)), before);
  EXPECT_EQ(unlock(code(new_secret)).error(), "invalid TOTP code");

  // Being unlocked is the proof that the caller holds the old factor; this is what lets the
  // confirmation below replace it.
  ASSERT_TRUE(unlock(code(old_secret)));
  ASSERT_TRUE(confirm_totp_setup(*state, test::pad_keys(), id, code(new_secret), true, clock_at(kNow)));
  forget_vault_unlocks(*state, id);
  EXPECT_EQ(unlock(code(old_secret)).error(), "invalid TOTP code");
  EXPECT_TRUE(unlock(code(new_secret)));
}

TEST_F(SecondFactor, TheStoredSkewNeverWidensTheWindow) {
  const auto secret = protect();
  for (const fs::path& loc : {a, b}) {
    auto bytes = slurp(blob_at(loc));
    // Byte 22 holds the skew in steps. The stored 255 is cut down to one step either way, so codes
    // two steps off still fail. Both copies are changed so that it does not matter which one is
    // read.
    bytes[22] = 255;
    spit(blob_at(loc), bytes);
  }
  EXPECT_EQ(unlock(code(secret, -2)).error(), "invalid TOTP code");
  EXPECT_EQ(unlock(code(secret, 2)).error(), "invalid TOTP code");
  EXPECT_TRUE(unlock(code(secret, -1)));

  for (const fs::path& loc : {a, b}) {
    auto bytes = slurp(blob_at(loc));
    // A smaller stored value does count: with 0 only the current step passes.
    bytes[22] = 0;
    spit(blob_at(loc), bytes);
  }
  // The vault is still unlocked from the attempt above, but completing an unlock checks the code
  // all the same.
  EXPECT_EQ(unlock(code(secret, -1)).error(), "invalid TOTP code");
  EXPECT_TRUE(unlock(code(secret)));
}

TEST_F(SecondFactor, CodeTextsOfUnlockAndRemoval) {
  const auto secret = protect();
  // Too short, too long, a letter, empty, and bytes outside ASCII: these fail on their form,
  // before any blob secret is compared. The different message separates them from six digits that
  // do not match.
  for (const char* bad :
       {"12345", "1234567", "12345a", "", "\xef\xbc\x91\xef\xbc\x92\xef\xbc\x93\xef\xbc\x94\xef\xbc\x95\xef\xbc\x96"}) {
    EXPECT_EQ(unlock(bad).error(), "missing or invalid TOTP code") << bad;
    EXPECT_EQ(remove_totp_factor(*state, test::pad_keys(), id, bad, clock_at(kNow)).error(),
              "missing or invalid TOTP code")
        << bad;
  }
  // The blob's own flag, cleared by hand, changes nothing for unlocking; the
  // removal insists on it.
  for (const fs::path& loc : {a, b}) {
    auto bytes = slurp(blob_at(loc));
    // Clears bit 0 of byte 5 and leaves the other bits of that byte as they were.
    bytes[5] &= 0xFE;
    spit(blob_at(loc), bytes);
  }
  // The catalogue's flag decides whether a code is asked for, so the edited blob cannot open the
  // vault.
  EXPECT_TRUE(requires_code());
  EXPECT_EQ(unlock(wrong(secret)).error(), "invalid TOTP code");
  EXPECT_EQ(remove_totp_factor(*state, test::pad_keys(), id, code(secret), clock_at(kNow)).error(),
            "vault auth blob does not require TOTP");
}

TEST_F(SecondFactor, AProtectedVaultWithoutAReadableBlobStaysLockedAndSaysWhy) {
  const auto secret = protect();
  // The two copies fail in different ways, one missing and one too short, so the message has to
  // carry a reason for each location.
  fs::remove(blob_at(a));
  spit(blob_at(b), std::vector<std::uint8_t>{1, 2, 3});
  const std::string looked = "no location holds a readable auth blob (looked at: a '" + blob_at(a).string() +
                             "': " + errno_text(ENOENT) + " | b '" + blob_at(b).string() + "': auth blob too short)";
  const std::string locked =
      "read auth blob: the second factor cannot be checked, so the vault stays locked: " + looked;
  // The flag says a code is needed and none can be checked, so beginning the unlock is an error.
  // Answering that no code is required would open the vault.
  EXPECT_EQ(begin_vault_unlock(*state, test::pad_keys(), id).error(), locked);
  EXPECT_EQ(unlock(code(secret)).error(), locked);
  EXPECT_EQ(remove_totp_factor(*state, test::pad_keys(), id, code(secret), clock_at(kNow)).error(),
            "read auth blob: the second factor cannot be checked: " + looked);
  EXPECT_FALSE(is_vault_unlocked(state->unlocked_vaults, test::test_uid(), id));
  EXPECT_TRUE(flag_set());
}

TEST_F(SecondFactor, FailedFlagUpdatesUndoTheBlobChange) {
  const auto secret = start();
  {
    // The listed step fails with EIO while this scope lives. The braces end the fault before the
    // states are checked and the command is tried again.
    WriteFaultScope faults({WriteStep::CatalogueBodyWrite});
    EXPECT_EQ(confirm_totp_setup(*state, test::pad_keys(), id, code(secret), true, clock_at(kNow)).error(),
              "update VDIR flags: " + errno_text(EIO));
  }
  // A first set-up has no earlier copy to put back, so undoing it means removing both new ones.
  EXPECT_FALSE(fs::exists(blob_at(a)) || fs::exists(blob_at(b)));
  EXPECT_TRUE(pending());
  // The user need not scan a new secret: the pending one survived the failure and confirms now.
  ASSERT_TRUE(confirm_totp_setup(*state, test::pad_keys(), id, code(secret), true, clock_at(kNow)));
  const auto blob = slurp(blob_at(a));
  {
    // Removal saves the cleared flag first. When that save fails, the copies still have to match
    // the snapshot byte for byte.
    WriteFaultScope faults({WriteStep::CatalogueBodyWrite});
    EXPECT_EQ(remove_totp_factor(*state, test::pad_keys(), id, code(secret), clock_at(kNow)).error(),
              "update VDIR flags: " + errno_text(EIO));
  }
  EXPECT_EQ(slurp(blob_at(a)), blob);
  EXPECT_EQ(slurp(blob_at(b)), blob);
  EXPECT_TRUE(flag_set());
  {
    // Every rename fails: the catalogue's save stops at its sidecar, before
    // any copy was touched.
    WriteFaultScope faults({WriteStep::TmpRename});
    EXPECT_EQ(remove_totp_factor(*state, test::pad_keys(), id, code(secret), clock_at(kNow)).error(),
              "update VDIR flags: write catalogue sidecar: replace '" + drive.log_path.string() +
                  ".vdir': " + errno_text(EIO));
  }
  EXPECT_EQ(slurp(blob_at(a)), blob);
  EXPECT_EQ(slurp(blob_at(b)), blob);
  EXPECT_TRUE(flag_set());
}

TEST_F(SecondFactor, DrivesAndVaultsThatAreNotThere) {
  // No vault has id 99; the fixture's single vault has id 1, as the otpauth address above shows.
  EXPECT_EQ(begin_vault_unlock(*state, test::pad_keys(), 99).error(), "vault id not found");
  EXPECT_EQ(remove_totp_factor(*state, test::pad_keys(), 99, "123456", clock_at(kNow)).error(), "vault id not found");
  // With the PIN flag on, both calls refuse the vault before they look at TOTP. The well-formed
  // 123456 makes sure that the text of the code is not the cause.
  ASSERT_TRUE(set_vdir_auth_flags(test::key_at(drive.key_path), drive.log_path, id, true, false));
  EXPECT_EQ(begin_vault_unlock(*state, test::pad_keys(), id).error(),
            "vault requires PIN authentication (not supported)");
  EXPECT_EQ(remove_totp_factor(*state, test::pad_keys(), id, "123456", clock_at(kNow)).error(),
            "vault requires PIN authentication (not supported)");

  const auto secret = start();
  remove_drives();
  // The two messages mark two needs: unlocking takes a key dongle of either role, while confirming
  // and removing change the catalogue and need the MASTER.
  EXPECT_EQ(begin_vault_unlock(*state, test::pad_keys(), id).error(), "no key dongle available");
  EXPECT_EQ(unlock("123456").error(), "no key dongle available");
  EXPECT_EQ(confirm_totp_setup(*state, test::pad_keys(), id, code(secret), true, clock_at(kNow)).error(),
            "no MASTER key dongle available");
  EXPECT_EQ(remove_totp_factor(*state, test::pad_keys(), id, "123456", clock_at(kNow)).error(),
            "no MASTER key dongle available");
  // The pending secret lives in memory, so pulling the drive does not lose it.
  EXPECT_TRUE(pending());

  // A backup drive is present now, but it does not replace the MASTER for a change.
  put_drive(DongleRoleKind::Slave);
  EXPECT_EQ(confirm_totp_setup(*state, test::pad_keys(), id, code(secret), true, clock_at(kNow)).error(),
            "no MASTER key dongle available");
}

TEST_F(SecondFactor, StartWithChosenNamesAndAMarkedLock) {
  // The ampersand has to become %26, or an authenticator app would misread the address.
  auto r = start_totp_setup(*state, id, "A&B", "Ferien");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->otpauth_url.rfind("otpauth://totp/A%26B:Ferien?secret=", 0), 0u) << r->otpauth_url;
  try {
    (void)state->pending_totp.write([](PendingTotp&) { throw std::runtime_error("x"); });
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(start_totp_setup(*state, id, std::nullopt, std::nullopt).error(), "pending_totp lock poisoned");
  EXPECT_EQ(confirm_totp_setup(*state, test::pad_keys(), id, "123456", true, clock_at(kNow)).error(),
            "pending_totp lock poisoned");
}

TEST_F(SecondFactor, AFormatOneCatalogueAsksForTheCodeWheneverABlobIsThere) {
  // Read through a backup drive alone: no MASTER is needed to find the blob.
  write_version1_catalogue(drive, id, a);
  put_drive(DongleRoleKind::Slave);
  const auto secret = test::known_bytes(20, 9);
  // Sealed and written directly, because confirming a set-up would need the MASTER and would set a
  // flag.
  auto blob = seal_totp_secret(secret, tail(), id, true);
  ASSERT_TRUE(blob);
  ASSERT_TRUE(write_auth_blob(*blob, blob_at(a)));
  // With no flag in this format, the presence of a blob decides whether a code is needed.
  EXPECT_TRUE(requires_code());
  EXPECT_FALSE(is_vault_unlocked(state->unlocked_vaults, test::test_uid(), id));
  EXPECT_TRUE(unlock(code(secret)));
  EXPECT_FALSE(requires_code());

  forget_vault_unlocks(*state, id);
  // Without the blob this format has nothing that asks for a code, so beginning the unlock opens
  // the vault at once. A catalogue that carries the flag stays locked in the same situation.
  fs::remove(blob_at(a));
  EXPECT_FALSE(requires_code());
  EXPECT_TRUE(is_vault_unlocked(state->unlocked_vaults, test::test_uid(), id));
}

// What a process started at any moment of a change would find: the
// catalogue's flag as its next load reads it (the sidecar's catalogue when a
// save was cut short; read without the log's lock, which the save holds
// while the hook runs) and, per location, whose secret the copy there opens
// to: "old", "new", "-" for none.
class SecondFactorSteps : public SecondFactor {
 protected:
  std::string on_disk() {
    auto dir = vdir_of_log_bytes(slurp(drive.log_path), vdir_key.key.span());
    const fs::path side = catalogue_sidecar_path(drive.log_path);
    if (!dir && fs::exists(side)) {
      // The sidecar holds the catalogue region alone. Zero bytes up to kVdirOffset put it where
      // the parser expects it in a log, so one function reads both.
      std::vector<std::uint8_t> log(kVdirOffset, 0);
      const auto region = slurp(side);
      log.insert(log.end(), region.begin(), region.end());
      dir = vdir_of_log_bytes(log, vdir_key.key.span());
    }
    // Gives one line per state, such as "set new old": the flag, then a's copy, then b's.
    std::string out = !dir ? "unreadable" : dir->vaults.at(0).requires_totp ? "set" : "clear";
    for (const fs::path& loc : {a, b}) out += " " + holder(loc);
    return out;
  }
  // The states seen before each write of the command and after its end,
  // each change once.
  std::vector<std::string> states_during(const std::function<void()>& command) {
    // The list starts with the state before the command, and a state equal to the last one is
    // skipped. Writes that change nothing visible therefore leave no entry.
    std::vector<std::string> seen{on_disk()};
    auto note = [&] {
      if (std::string now = on_disk(); now != seen.back()) seen.push_back(std::move(now));
    };
    {
      // The hook runs before each write and returns 0 to let it go ahead. It cannot see the result
      // of the last write, which is why note() runs once more after the command.
      WriteFaultScope watch([&](WriteStep) {
        note();
        return 0;
      });
      command();
    }
    note();
    return seen;
  }
  // The steps of one kind, numbered from 1, that fail with EIO.
  static std::function<int(WriteStep)> failing(WriteStep step, std::set<int> numbers) {
    // The count goes up only when the kind matches, because the && stops early otherwise. With {2}
    // the first such step passes, the second gets EIO and the third passes again, which leaves
    // room for an undo.
    return [step, numbers, n = 0](WriteStep s) mutable { return s == step && numbers.contains(++n) ? EIO : 0; };
  }

  std::vector<std::uint8_t> old_secret;
  std::vector<std::uint8_t> new_secret;

 private:
  // A missing file gives "-". A copy that cannot be read or opened, or that holds some other
  // secret, gives "?", which no expected state contains.
  std::string holder(const fs::path& loc) {
    if (!fs::exists(blob_at(loc))) return "-";
    auto blob = read_auth_blob(blob_at(loc));
    if (!blob) return "?";
    auto secret = unseal_totp_secret(*blob, tail(), id);
    if (!secret) return "?";
    const std::vector<std::uint8_t> bytes(secret->span().begin(), secret->span().end());
    return bytes == old_secret ? "old" : bytes == new_secret ? "new" : "?";
  }

  VdirKey vdir_key = *derive_vdir_key(test::key_at(drive.key_path));
};

TEST_F(SecondFactorSteps, EveryWriteOfAChangeLeavesTheOldStateOrTheNew) {
  // Captures by reference, so each call uses the new_secret of that moment. ASSERT is allowed here
  // because the lambda returns nothing.
  auto confirm_new = [&] {
    ASSERT_TRUE(confirm_totp_setup(*state, test::pad_keys(), id, code(new_secret), true, clock_at(kNow)));
  };

  // Set-up: every copy is in place before the flag.
  new_secret = start();
  // Stopping at either middle state leaves the flag clear, so the vault still opens without a code
  // and no one is locked out.
  EXPECT_EQ(states_during(confirm_new),
            (std::vector<std::string>{"clear - -", "clear new -", "clear new new", "set new new"}));

  // Removal: the flag goes before any copy.
  old_secret = std::exchange(new_secret, {});
  const auto copy_b = slurp(blob_at(b));
  // Once the flag is clear, a copy left behind is not asked for; the reverse order could leave a
  // flag with no blob to check against.
  EXPECT_EQ(states_during([&] {
              ASSERT_TRUE(remove_totp_factor(*state, test::pad_keys(), id, code(old_secret), clock_at(kNow)));
            }),
            (std::vector<std::string>{"set old old", "clear old old", "clear - old", "clear - -"}));

  // A set-up over the copy that a removal stopped short of left: replaced.
  spit(blob_at(b), copy_b);
  new_secret = start();
  EXPECT_EQ(states_during(confirm_new),
            (std::vector<std::string>{"clear - old", "clear new old", "clear new new", "set new new"}));

  // A new secret for the unlocked vault: a copy at every location throughout.
  ASSERT_TRUE(unlock(code(new_secret)));
  // The secret in force becomes the old one, and the freshly started one becomes the new one, so
  // the labels match the change that follows.
  old_secret = std::exchange(new_secret, start());
  // The flag stays set and no location is ever empty, so the vault keeps asking for a code all the
  // way through.
  EXPECT_EQ(states_during(confirm_new), (std::vector<std::string>{"set old old", "set new old", "set new new"}));
}

TEST_F(SecondFactorSteps, AChangeThatCannotFinishGoesBackToTheOldState) {
  old_secret = protect();
  ASSERT_TRUE(unlock(code(old_secret)));
  new_secret = start();
  const std::string io = errno_text(EIO);
  {
    // The new secret reaches a but not b: a gets the old one back.
    WriteFaultScope faults(failing(WriteStep::TmpRename, {2}));
    EXPECT_EQ(confirm_totp_setup(*state, test::pad_keys(), id, code(new_secret), true, clock_at(kNow)).error(),
              "replicate_auth_blob_strict: failed to write auth blob to all active locations: write '" +
                  blob_at(b).string() + "': rename tmp -> '" + blob_at(b).string() + "': " + io);
  }
  EXPECT_EQ(on_disk(), "set old old");
  {
    // Every copy holds the new secret, and then the catalogue's save fails.
    WriteFaultScope faults({WriteStep::CatalogueBodyWrite});
    EXPECT_EQ(confirm_totp_setup(*state, test::pad_keys(), id, code(new_secret), true, clock_at(kNow)).error(),
              "update VDIR flags: " + io);
  }
  EXPECT_EQ(on_disk(), "set old old");
  EXPECT_TRUE(pending()) << "the new secret waits for another try";

  // The removal cannot remove b's copy: a's comes back, then the flag.
  {
    // Removal 1 takes a's copy and removal 2 fails at b. Renames still work, so a's copy and the
    // flag can both be restored.
    WriteFaultScope faults(failing(WriteStep::AuthBlobRemove, {2}));
    EXPECT_EQ(remove_totp_factor(*state, test::pad_keys(), id, code(old_secret), clock_at(kNow)).error(),
              "delete_auth_blob_strict: failed to remove auth blob from all active locations: remove '" +
                  blob_at(b).string() + "': " + io);
  }
  EXPECT_EQ(on_disk(), "set old old");
  // The vault has been unlocked since the start of the test, so without this no code would be
  // asked for and the restored flag would go untested.
  forget_vault_unlocks(*state, id);
  EXPECT_TRUE(requires_code());
  EXPECT_TRUE(unlock(code(old_secret)));

  // When a's copy cannot come back either, the removal stands: the vault is
  // open, and says so.
  {
    // b's copy stays, and once the removal began no file can be renamed.
    WriteFaultScope faults([removals = 0](WriteStep s) mutable {
      if (s == WriteStep::AuthBlobRemove) return ++removals == 2 ? EIO : 0;
      return s == WriteStep::TmpRename && removals > 0 ? EIO : 0;
    });
    // The original failure comes first, and the brackets hold each restore that failed. A restore
    // is tried at b too, although its copy was not removed.
    EXPECT_EQ(remove_totp_factor(*state, test::pad_keys(), id, code(old_secret), clock_at(kNow)).error(),
              "delete_auth_blob_strict: failed to remove auth blob from all active locations: remove '" +
                  blob_at(b).string() + "': " + io + " (the second factor stays removed: restore auth blob: write '" +
                  blob_at(a).string() + "': rename tmp -> '" + blob_at(a).string() + "': " + io + " | write '" +
                  blob_at(b).string() + "': rename tmp -> '" + blob_at(b).string() + "': " + io + ")");
  }
  EXPECT_EQ(on_disk(), "clear - old");
  forget_vault_unlocks(*state, id);
  // The old copy at b does not matter: the flag is clear, so no code is asked for.
  EXPECT_FALSE(requires_code());
}

}  // namespace
}  // namespace qs
