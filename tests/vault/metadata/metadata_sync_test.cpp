/*
 * Checks that a sync writes one metadata copy into each storage location it can reach and reports
 * the others row by row. A test first changes the vault directory through the drive's key and log
 * files, then syncs through sync_with_first_master, which picks the drive from the dongle list in
 * the app state. The copies are read back with the last 32 bytes of the key. The steps of a test
 * share one drive and one list, so later checks build on what earlier steps left behind.
 */
#include "vault/metadata/metadata_sync.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/io_error.hpp"
#include "key_pad/dongle_pick.hpp"
#include "vault/catalogue/vdir_file.hpp"
#include "vault/catalogue/vdir_ops.hpp"
#include "vault/metadata/metadata_file.hpp"
#include "vault/vault_fixture.hpp"

namespace qs {
namespace {

namespace fs = std::filesystem;
using test::spit;
using test::TempDir;
using vault_test::TestDrive;

class MetadataSyncTest : public ::testing::Test {
 protected:
  MetadataSyncTest() {
    DongleRecord master;
    master.key_path = drive.key_path;
    master.log_path = drive.log_path;
    master.key_uid = test::test_uid();
    (void)state->dongles.write([&](std::vector<DongleRecord>& l) { l = {master}; });
  }

  // Opening a metadata copy takes these last 32 key bytes. The span points into drive.key_bytes
  // and must not outlive the fixture.
  std::span<const std::uint8_t> tail() const { return std::span(drive.key_bytes).last(32); }

  TestDrive drive;
  TempDir dir;
  std::unique_ptr<AppState> state = new_app_state();
};

// What the commands do: the first MASTER drive of the list, its key file opened once.
MetadataSyncResult sync_with_first_master(const AppState& state, std::uint64_t vault_id) {
  const auto master = first_master_dongle(state.dongles);
  // A null key stands for "no master drive"; the sync turns it into a whole-vault error.
  if (!master) return sync_vault_metadata(nullptr, vault_id);
  DriveKey key = test::drive_key(*master);
  return sync_vault_metadata(&key, vault_id);
}

TEST_F(MetadataSyncTest, WritesEveryUsableLocationAndReportsTheOthers) {
  const fs::path a = dir / "a", b = dir / "b", c = dir / "c";
  fs::create_directories(a);
  fs::create_directories(b);
  fs::create_directories(c);
  spit(c / "orvune", std::vector<std::uint8_t>{1});  // no folder can be made under it
  auto created = create_vdir_vault(test::key_at(drive.key_path), drive.log_path, "Vault",
                                   {{a.string(), "A", true, LocationKind::Local},
                                    {b.string(), "B", false, LocationKind::OneDrive},
                                    {c.string(), "C", true, LocationKind::Local},
                                    {"vaults\\a", "Rel", true, LocationKind::Local},
                                    {"D:\\vaults", "Win", true, LocationKind::Local}});
  ASSERT_TRUE(created) << created.error().text;
  // Counts as a second directory change, so the copies must carry version 2 and the new flags.
  ASSERT_TRUE(set_vdir_auth_flags(test::key_at(drive.key_path), drive.log_path, 1, false, true));

  const MetadataSyncResult r = sync_with_first_master(*state, 1);
  EXPECT_FALSE(r.ok);
  const fs::path c_sys = c / "orvune/vault-0000000000000001/sys";
  // One row for each failed location, in list order. A and B leave no row, and a failure does not
  // stop the locations after it.
  const std::vector<MetadataSyncError> want = {
      {c.string(), "C", "create dir '" + c_sys.string() + "': " + errno_text(ENOTDIR)},
      {"vaults\\a", "Rel", "unsupported locator path on this OS"},
      {"D:\\vaults", "Win", "unsupported locator path on this OS"},
  };
  EXPECT_EQ(r.errors, want);
  // A backslash is an ordinary name character on POSIX, so this locator would be a valid relative
  // name if it were not refused.
  EXPECT_FALSE(fs::exists("vaults\\a")) << "nothing relative to the working folder";

  // The inactive location has its copy too; both copies say the same.
  for (const fs::path& loc : {a, b}) {
    auto read = read_metadata_dat(metadata_path(loc, 1), tail());
    ASSERT_TRUE(read) << read.error();
    const VaultMetadata& m = read->metadata;
    EXPECT_EQ(m.vault_id, 1u);
    EXPECT_EQ(m.key_uid, test::test_uid());
    EXPECT_EQ(m.directory_version, 2u);  // created, then the flags changed
    EXPECT_EQ(m.name, "Vault");
    EXPECT_FALSE(m.requires_pin);
    EXPECT_TRUE(m.requires_totp);
    // Active locations come first in their created order; B was created second but is inactive, so
    // it moves to the end. The locations that could not be written are listed too, so each copy
    // describes the whole vault.
    const std::vector<MetadataLocation> rows = {{1, 0, 0, true, a.string(), "A"},
                                                {2, 0, 1, true, c.string(), "C"},
                                                {3, 0, 2, true, "vaults\\a", "Rel"},
                                                {4, 0, 3, true, "D:\\vaults", "Win"},
                                                {5, 4, 4, false, b.string(), "B"}};
    EXPECT_EQ(m.locations, rows);
  }
  EXPECT_EQ(to_json(r.errors[1]).dump(),
            R"({"locator":"vaults\\a","display_name":"Rel","error":"unsupported locator path on this OS"})");
}

// Failures that belong to no single location come back as one row with an empty locator and
// display name.
TEST_F(MetadataSyncTest, WholeVaultFailures) {
  auto created = create_vdir_vault(test::key_at(drive.key_path), drive.log_path, "V", {});
  ASSERT_TRUE(created);
  // A vault without locations has nothing to write, which counts as success.
  const MetadataSyncResult fine = sync_with_first_master(*state, 1);
  EXPECT_TRUE(fine.ok);
  EXPECT_EQ(to_json(fine).dump(), R"({"ok":true,"errors":[]})");

  const MetadataSyncResult missing = sync_with_first_master(*state, 0x63);
  EXPECT_EQ(
      to_json(missing).dump(),
      R"({"ok":false,"errors":[{"locator":"","display_name":"","error":"vault id 0000000000000063 not found in VDIR"}]})");
  // A deleted vault gives the same error as one that never existed.
  ASSERT_TRUE(delete_vdir_vault(test::key_at(drive.key_path), drive.log_path, 1));
  EXPECT_EQ(sync_with_first_master(*state, 1).errors.at(0).error, "vault id 0000000000000001 not found in VDIR");

  // Replaces the whole log, so the directory can no longer be loaded. The check stops at the
  // prefix and leaves the loader's own text open.
  spit(drive.log_path, std::vector<std::uint8_t>(200, 7));
  EXPECT_TRUE(sync_with_first_master(*state, 1).errors.at(0).error.starts_with("load VDIR: "));

  (void)state->dongles.write([](std::vector<DongleRecord>& l) { l.at(0).role = {DongleRoleKind::Slave, 2}; });
  // The log is still damaged here, yet the missing master is what gets reported: without a key the
  // directory is not reached.
  EXPECT_EQ(sync_with_first_master(*state, 1).errors,
            (std::vector<MetadataSyncError>{{"", "", "no MASTER key dongle available"}}));
}

}  // namespace
}  // namespace qs
