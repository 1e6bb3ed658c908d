// A vault brought onto a backup key drive: the scan of a folder for the
// metadata.dat files this SLAVE opens and owns, the merge into its
// catalogue (a deleted entry revived with its first creation time, the old
// rows soft-deleted, the generation past the recorded one), the soft and
// hard failures, and a refused import that leaves the catalogue as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/le_bytes.hpp"
#include "commands/runner_fixture.hpp"
#include "support/pad_keys.hpp"
#include "vault/catalogue/vdir_file.hpp"
#include "vault/catalogue/vdir_ops.hpp"
#include "vault/metadata/metadata_file.hpp"
#include "vault_ops/vault_ops_fixture.hpp"

namespace qs {
namespace {

namespace fs = std::filesystem;
using test::slurp;
using test::spit;

constexpr std::uint64_t kVault = 9;

// Plugs in a SLAVE key and gives the tests a folder to scan, helpers that seal metadata files into
// it, and readers that look at the catalogue on the drive rather than at a command's reply.
class SlaveImport : public test::VaultOpsTest {
 protected:
  // The base class is built before this member, so dir_ is ready to use here.
  fs::path scan = dir_ / "backup";

  void SetUp() override {
    plug_key(kRoleSlave);
    fs::create_directories(scan);
  }

  // Version 40 is what the merge later counts on from. The two locations differ in kind, priority
  // and active state, so a mixed-up or dropped field shows in the results. Passing std::nullopt as
  // uid gives the format without a key uid.
  VaultMetadata metadata(std::uint64_t id, std::optional<KeyUid> uid = test::test_uid()) const {
    return VaultMetadata{
        id, uid, 40, "Nine", false, true, {{1, 0, 0, true, "/media/a", "A"}, {2, 1, 3, false, "/media/b", "B"}}};
  }
  // The metadata.dat of a location below the scanned folder, sealed under the tail.
  fs::path write_metadata(const std::string& where, const VaultMetadata& m, std::span<const std::uint8_t> tail) {
    // A failed write is recorded but does not stop the test: the caller then gets an empty path.
    auto path = write_metadata_dat((scan / where).string(), tail, m);
    EXPECT_TRUE(path) << path.error();
    return path.value_or(fs::path());
  }
  // Sealed under the tail of the plugged key, so this SLAVE can open it.
  fs::path write_metadata(const std::string& where, const VaultMetadata& m) {
    return write_metadata(where, m, key_.tail());
  }
  // Derived from the key file on each call, so it follows the key that is plugged in at that
  // moment.
  VdirKey catalogue_key() { return *derive_vdir_key(test::key_at(key_path())); }
  // Decoded afresh from the log on each call, so the tests see what was really saved.
  VaultDirectory catalogue() { return *load_vdir(log_path(), catalogue_key().key.span()); }
  Json scan_reply(const std::string& folder) { return reply("scan_vault_import_folder", {{"folderPath", folder}}); }
  Json import_reply(const std::string& path) { return reply("import_vault_to_slave_cmd", {{"metadataPath", path}}); }
};

TEST_F(SlaveImport, ScanFindsTheVaultsOfThisKey) {
  // A MASTER of another key beside the SLAVE: both commands still use the SLAVE.
  const fs::path other_drive = location("usb2");
  test::write_key_file(other_drive / ".USBKEY01.dat", {.uid = test::test_uid(50), .seed = 99});
  volumes_->add(other_drive);
  // The second drive was added after the first scan, so it has to be looked for again.
  rescan();

  const fs::path mine = write_metadata("loc1", metadata(kVault));
  // This file and the next both count as candidates but give no match: one does not open under
  // this key, the other carries no uid to compare.
  write_metadata("loc2", metadata(7), test::known_bytes(32, 5));  // another key's tail
  write_metadata("loc3", metadata(8, std::nullopt));              // the old format, no key uid
  fs::create_directories(scan / "loose" / "system");
  // The bytes are those of a file that matches, so the folder name alone keeps this copy out. That
  // leaves 3 candidates, not 4.
  fs::copy_file(mine, scan / "loose" / "system" / "metadata.dat");  // not in a "sys" folder

  const auto bytes = slurp(mine);
  // The write time is read back from the file, because the clock set it during the write and the
  // test cannot know it beforehand.
  const std::uint64_t written = get_u64le(bytes, kMetadataWrittenOffset);
  // The spaces before the path must be trimmed for the folder to be found. Comparing the dumped
  // text also fixes the order of the fields.
  EXPECT_EQ(scan_reply("  " + scan.string()).dump(),
            R"({"ok":true,"message":null,"scanned_candidates":3,"matches":[{"metadata_path":)" +
                test::quoted(mine.string()) +
                R"(,"vault_id_hex":"0000000000000009","directory_version":40,)"
                R"("name":"Nine","requires_pin":false,"requires_totp":true,"updated_unix":)" +
                std::to_string(written) +
                R"(,"locations":[{"target_id":1,"kind":0,"priority":0,"active":true,"locator":"/media/a",)"
                R"("display_name":"A"},{"target_id":2,"kind":1,"priority":3,"active":false,"locator":"/media/b",)"
                R"("display_name":"B"}]}]})");

  const fs::path empty = location("empty");
  // Finding nothing is a normal reply with ok false, as are a blank path and a path to a file. A
  // path that does not exist fails the command itself, so that case below reads the error text.
  EXPECT_EQ(
      scan_reply(empty.string()).dump(),
      R"({"ok":false,"message":"No matching vault metadata.dat was found under the selected folder for this SLAVE key.","scanned_candidates":0,"matches":[]})");
  EXPECT_EQ(scan_reply(" ")["message"], "No folder selected.");
  EXPECT_EQ(scan_reply(mine.string())["message"], "Selected path is not a folder.");
  EXPECT_EQ(call("scan_vault_import_folder", {{"folderPath", (scan / "none").string()}}).text,
            "stat selected folder '" + (scan / "none").string() + "': No such file or directory");
}

TEST_F(SlaveImport, TheMergeRevivesKeepsAndCountsOn) {
  VaultDirectory dir = empty_vdir();
  dir.generation = 7;
  // Vault 9 is marked deleted and is the one imported. Vault 3 is a bystander that must come
  // through unchanged.
  dir.vaults = {VaultEntry{kVault, "Old", 3, 1111, 2222, 1, false, false, true},
                VaultEntry{3, "Three", 1, 500, 600, 1, false, false, false}};
  dir.locations = {LocationEntry{kVault, 5, LocationKind::Local, 0, true, "/old", "old", 1111, 1111, false},
                   LocationEntry{3, 1, LocationKind::Local, 0, true, "/three", "three", 500, 500, false}};
  dir.vault_count = dir.location_count = 2;
  auto saved = save_vdir(log_path(), catalogue_key(), dir);
  ASSERT_TRUE(saved) << saved.error().text;
  const fs::path path = write_metadata("loc1", metadata(kVault));
  // Taken before the import, so that times stamped by it can be checked from below.
  const std::uint64_t t0 = unix_now();

  EXPECT_EQ(import_reply(path.string()).dump(),
            R"({"ok":true,"message":null,"vault_id_hex":"0000000000000009","vault_name":"Nine"})");
  VaultDirectory after = catalogue();
  // The larger of the catalogue's 7 and the file's 40, plus one. Going from 7 to 8 would leave the
  // catalogue behind the version the file records.
  EXPECT_EQ(after.generation, 41u);
  ASSERT_EQ(after.vaults.size(), 2u);
  const VaultEntry& v = after.vaults[0];
  EXPECT_EQ(v.name, "Nine");
  EXPECT_FALSE(v.deleted);
  // The first creation time survives the deletion and the import, although the name and the other
  // details come from the file.
  EXPECT_EQ(v.created_unix, 1111u);
  EXPECT_GE(v.updated_unix, t0);
  EXPECT_EQ(v.entry_version, 1u);
  EXPECT_EQ(v.storage_count, 2);
  EXPECT_TRUE(v.requires_totp);
  EXPECT_EQ(after.vaults[1], dir.vaults[1]);
  // Two old rows and two new ones: the old row of vault 9 keeps its place with a deleted mark, and
  // the new rows are added at the end, at 2 and 3.
  ASSERT_EQ(after.locations.size(), 4u);
  EXPECT_TRUE(after.locations[0].deleted);
  EXPECT_GE(after.locations[0].updated_unix, t0);
  EXPECT_EQ(after.locations[1], dir.locations[1]);
  EXPECT_EQ(after.locations[2].locator, "/media/a");
  EXPECT_TRUE(after.locations[2].active);
  // Kind 1 in the metadata becomes ExternalDrive in the catalogue. An inactive location is still
  // imported and is not the same as a deleted one.
  EXPECT_EQ(after.locations[3].kind, LocationKind::ExternalDrive);
  EXPECT_FALSE(after.locations[3].active);
  EXPECT_FALSE(after.locations[3].deleted);
  EXPECT_GE(after.locations[3].created_unix, t0);

  // Again: the rows just made go soft-deleted, two new ones stand, one more generation.
  import_reply(path.string());
  after = catalogue();
  // Now the catalogue's own 41 is larger than the file's 40, so the count goes on from there.
  EXPECT_EQ(after.generation, 42u);
  // The four rows from before stay and two are added, even though the same file was imported: rows
  // are replaced, not matched up and reused.
  ASSERT_EQ(after.locations.size(), 6u);
  EXPECT_TRUE(after.locations[2].deleted && after.locations[3].deleted);
  EXPECT_FALSE(after.locations[4].deleted || after.locations[5].deleted);

  // A file written "in the future" (its time is not sealed): the new entry
  // is created now and updated then.
  const fs::path later = write_metadata("loc12", metadata(12));
  auto bytes = slurp(later);
  const std::uint64_t future = unix_now() + 100'000;
  put_u64le(bytes, kMetadataWrittenOffset, future);
  spit(later, bytes);
  const std::uint64_t t1 = unix_now();
  import_reply(later.string());
  after = catalogue();
  ASSERT_EQ(after.vaults.size(), 3u);
  EXPECT_EQ(after.vaults[2].vault_id, 12u);
  EXPECT_GE(after.vaults[2].created_unix, t1);
  EXPECT_LE(after.vaults[2].created_unix, unix_now());
  // The update time follows the file, so it can lie ahead of the clock and of the creation time.
  EXPECT_EQ(after.vaults[2].updated_unix, future);
}

TEST_F(SlaveImport, RefusalsLeaveTheCatalogueAsItWas) {
  VaultDirectory dir = empty_vdir();
  dir.generation = 3;
  ASSERT_TRUE(save_vdir(log_path(), catalogue_key(), dir));
  // Whole bytes are kept rather than a decoded catalogue, so a write to the log shows even when
  // the entries would read the same.
  const auto log_before = slurp(log_path());

  VaultMetadata bad_kind = metadata(kVault);
  // The bad kind stands after two good locations, so the import must check the list before it
  // saves anything. This refusal is an error of the command, not a soft reply.
  bad_kind.locations.push_back({3, 9, 0, true, "/media/c", "C"});
  const fs::path bad = write_metadata("bad", bad_kind);
  EXPECT_EQ(call("import_vault_to_slave_cmd", {{"metadataPath", bad.string()}}).text, "invalid location kind 9");

  const fs::path old = write_metadata("old", metadata(kVault, std::nullopt));
  // Sealed under this key's own tail, so it opens: the uid inside is what gets it refused.
  const fs::path foreign = write_metadata("foreign", metadata(kVault, test::test_uid(77)));
  const std::vector<std::pair<std::string, std::string>> soft = {
      {"  ", "Missing metadata_path."},
      {old.string(),
       "Selected vault metadata is missing key UID (old metadata format). Please update the vault "
       "metadata using the paired MASTER key."},
      {foreign.string(),
       "Selected vault metadata belongs to a different key UID. Please select a vault created with "
       "the paired MASTER key for this SLAVE dongle."},
  };
  // Soft refusals answer with ok false and null for both vault fields, so the reply keeps its
  // shape.
  for (const auto& [path, message] : soft)
    EXPECT_EQ(import_reply(path).dump(),
              R"({"ok":false,"message":)" + test::quoted(message) + R"(,"vault_id_hex":null,"vault_name":null})");
  EXPECT_EQ(call("import_vault_to_slave_cmd", {{"metadataPath", (scan / "none").string()}}).text,
            "read metadata '" + (scan / "none").string() + "': No such file or directory");
  // Compared after the whole row of refusals, both soft and hard.
  EXPECT_EQ(slurp(log_path()), log_before);

  // No SLAVE drive: both answer softly.
  plug_key(kRoleMaster);
  EXPECT_EQ(scan_reply(scan.string()).dump(),
            R"({"ok":false,"message":"No SLAVE dongle detected.","scanned_candidates":0,"matches":[]})");
  // This file got the missing-uid message above. Now the missing dongle is reported instead, so
  // the key is looked for before the metadata is judged.
  EXPECT_EQ(import_reply(old.string())["message"], "No SLAVE dongle detected.");
}

}  // namespace
}  // namespace qs
