/*
 * Runs the catalogue operations on a file in a test drive and checks what they leave there. A
 * change loads the catalogue at log() with a key derived from key(), edits it and saves it, so
 * tests read the outcome with stored() and use plant() to set up states such as nearly full
 * fields. Refusals go through expect_refused(), which also compares the file's bytes. Ordering,
 * filtering, touch and JSON are checked on values in memory, with real folders for the online
 * state.
 */
#include "vault/catalogue/vdir_ops.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "vault/catalogue/vdir_file.hpp"
#include "vault/vault_fixture.hpp"

namespace qs {
namespace {

namespace fs = std::filesystem;
using test::slurp;
using vault_test::TestDrive;

NewLocation loc(std::string locator, LocationKind kind = LocationKind::Local, bool active = true,
                std::string display = "") {
  return NewLocation{std::move(locator), std::move(display), active, kind};
}

// The test framework builds a new fixture for each test, so the drive starts without a catalogue
// and the first vault gets id 1.
class VdirOpsTest : public testing::Test {
 protected:
  const fs::path& key() const { return drive.key_path; }
  const fs::path& log() const { return drive.log_path; }
  // Loading does not raise the generation, so a test may call this as often as it likes. It
  // returns a value, which rules out ASSERT_TRUE, as that needs a void function.
  VaultDirectory stored() {
    auto d = load_vdir(log(), derive_vdir_key(test::key_at(key()))->key.span());
    EXPECT_TRUE(d) << d.error().text;
    return *d;
  }
  // touch_vdir has to come before the save: it sets both counts from the list sizes, which tests
  // that push or resize rows leave stale. It also raises the generation, so a plant counts as one
  // more step there.
  void plant(VaultDirectory d) {
    touch_vdir(d);
    auto r = save_vdir(log(), *derive_vdir_key(test::key_at(key())), d);
    ASSERT_TRUE(r) << r.error().text;
  }
  // Gives back the new id, or 0 after a recorded failure; 0 cannot be mistaken for a first vault,
  // whose id is 1.
  std::uint64_t create(std::string name, std::vector<NewLocation> locs = {}) {
    auto v = create_vdir_vault(test::key_at(key()), log(), name, std::move(locs));
    EXPECT_TRUE(v) << v.error().text;
    return v ? v->vault_id : 0;
  }
  // Expects the refusal and a catalogue left byte for byte as it was.
  template <class Op>
  void expect_refused(Op op, const std::string& text) {
    // Comparing the raw file catches a needless save too: a saved change raises the generation, so
    // the bytes would differ even with equal entries.
    const auto before = slurp(log());
    auto r = op();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, text);
    EXPECT_EQ(slurp(log()), before);
  }

  TestDrive drive;
};

TEST_F(VdirOpsTest, CreateNumbersVaultsTargetsAndPriorities) {
  auto v = create_vdir_vault(test::key_at(key()), log(), "  Spaced name ", {loc("/a"), loc("/b"), loc("/c")});
  ASSERT_TRUE(v) << v.error().text;
  EXPECT_EQ(v->vault_id, 1u);
  EXPECT_EQ(v->name, "  Spaced name ");  // stored exactly as given
  EXPECT_EQ(v->storage_count, 3u);
  EXPECT_FALSE(v->requires_pin || v->requires_totp);

  const VaultDirectory d = stored();
  EXPECT_EQ(d.generation, 1u);
  EXPECT_EQ(d.version, kVdirVersion2);
  ASSERT_EQ(d.locations.size(), 3u);
  // Target ids count from 1 and priorities from 0, both in stored order: /a gets 1 and 0, /c gets
  // 3 and 2.
  for (std::uint16_t i = 0; i < 3; ++i) {
    EXPECT_EQ(d.locations[i].target_id, i + 1);
    EXPECT_EQ(d.locations[i].priority, i);
    EXPECT_EQ(d.locations[i].vault_id, 1u);
  }
  EXPECT_EQ(create("second"), 2u);
  EXPECT_EQ(stored().generation, 2u);
}

TEST_F(VdirOpsTest, CreatePutsActiveLocalLocationsFirst) {
  create("v", {loc("/ext", LocationKind::ExternalDrive, true), loc("/l-off", LocationKind::Local, false),
               loc("/l1", LocationKind::Local, true), loc("/l2", LocationKind::Local, true)});
  const VaultDirectory d = stored();
  // Active Local locations move to the front, and both groups keep their given order. Numbering
  // comes after the move: /l1, third in the call, gets target 1 and priority 0, while /ext, first
  // in the call, gets target 3 and priority 2.
  const std::vector<std::string> want = {"/l1", "/l2", "/ext", "/l-off"};
  ASSERT_EQ(d.locations.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(d.locations[i].locator, want[i]);
    EXPECT_EQ(d.locations[i].priority, i);
    EXPECT_EQ(d.locations[i].target_id, i + 1);
  }
}

// A deleted vault's id is never given again: its leftover files would come
// back inside the new vault.
TEST_F(VdirOpsTest, VaultIdsAreNeverReused) {
  for (int i = 0; i < 3; ++i) create("v" + std::to_string(i), {loc("/x" + std::to_string(i))});
  auto gone = delete_vdir_vault(test::key_at(key()), log(), 3);
  ASSERT_TRUE(gone) << gone.error().text;
  // The next id is one above the highest stored, deleted entries included: 3 + 1 = 4.
  EXPECT_EQ(create("new"), 4u);

  const VaultDirectory d = stored();
  ASSERT_EQ(d.vaults.size(), 4u);
  // The deleted entry keeps its place in the list and its share of vault_count; the listing below
  // leaves it out.
  EXPECT_TRUE(d.vaults[2].deleted);
  EXPECT_EQ(d.vault_count, 4u);
  auto list = list_vdir_vaults(test::key_at(key()), log());
  ASSERT_TRUE(list);
  std::vector<std::uint64_t> ids;
  for (const auto& e : *list) ids.push_back(e.vault_id);
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 2, 4}));
}

TEST_F(VdirOpsTest, DeleteVaultSoftDeletesItAndItsLocations) {
  create("keep", {loc("/k")});
  const std::uint64_t id = create("doomed", {loc("/d1", LocationKind::Dropbox, false, "D1"), loc("/d2")});
  // /d2 (active Local) went first and took target 1; once deleted it is not reported again.
  ASSERT_EQ(delete_vdir_location(test::key_at(key()), log(), id, 1)->locator, "/d2");
  auto gone = delete_vdir_vault(test::key_at(key()), log(), id);
  ASSERT_TRUE(gone) << gone.error().text;
  EXPECT_EQ(gone->vault_name, "doomed");
  EXPECT_EQ(gone->vault_id, id);
  EXPECT_EQ(gone->removed_locations,
            (std::vector<RemovedLocation>{{"/d1", "D1", id, 2, false, LocationKind::Dropbox}}));
  const VaultDirectory d = stored();
  EXPECT_EQ(d.vaults[1].storage_count, 0u);
  // Index 1 is /d2, deleted by the earlier call, index 2 is /d1, deleted along with the vault, and
  // index 0 is the other vault's /k.
  EXPECT_TRUE(d.locations[1].deleted && d.locations[2].deleted);
  EXPECT_FALSE(d.locations[0].deleted);
  EXPECT_TRUE(vault_locations_from_vdir(test::key_at(key()), log(), id)->empty());

  // The entry is still stored, but these four changes must treat a deleted vault like one that
  // does not exist.
  expect_refused([&] { return delete_vdir_vault(test::key_at(key()), log(), id); }, "vault id not found in VDIR");
  expect_refused([&] { return rename_vdir_vault(test::key_at(key()), log(), id, "x"); }, "vault id not found in VDIR");
  expect_refused([&] { return set_vdir_auth_flags(test::key_at(key()), log(), id, false, true); },
                 "vault id not found in VDIR");
  expect_refused([&] { return add_vdir_locations(test::key_at(key()), log(), id, {loc("/n")}); },
                 "vault id not found in VDIR");
}

TEST_F(VdirOpsTest, RenameTrimsAndRefusesBlankNames) {
  const std::uint64_t id = create("old");
  auto r = rename_vdir_vault(test::key_at(key()), log(), id, " \t New name\u3000 ");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->name, "New name");
  EXPECT_EQ(stored().vaults[0].name, "New name");
  expect_refused([&] { return rename_vdir_vault(test::key_at(key()), log(), id, "  "); },
                 "vault name must not be empty");
  // Refused before the key is even read.
  auto no_key = rename_vdir_vault(test::key_at(drive.dir / "none.dat"), log(), id, " ");
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error().text, "vault name must not be empty");
}

TEST_F(VdirOpsTest, AuthFlags) {
  const std::uint64_t id = create("v");
  ASSERT_TRUE(set_vdir_auth_flags(test::key_at(key()), log(), id, false, true));
  auto list = list_vdir_vaults(test::key_at(key()), log());
  ASSERT_TRUE(list);
  EXPECT_FALSE((*list)[0].requires_pin);
  EXPECT_TRUE((*list)[0].requires_totp);
  ASSERT_TRUE(set_vdir_auth_flags(test::key_at(key()), log(), id, false, false));
  EXPECT_FALSE(stored().vaults[0].requires_totp);
}

// Duplicates are found through a key: blanks come off both ends, then trailing slashes and
// backslashes in any mix, so " D:\Other/ " gives "D:\Other". The error text shows this key, while
// the locator is stored as given.
TEST_F(VdirOpsTest, AddComparesLocatorsWithoutBlanksAndTrailingSeparators) {
  const std::uint64_t id = create("v", {loc("D:\\Backup")});
  expect_refused([&] { return add_vdir_locations(test::key_at(key()), log(), id, {loc("D:\\Backup\\")}); },
                 "location already exists for this vault: D:\\Backup");
  auto added = add_vdir_locations(test::key_at(key()), log(), id, {loc(" D:\\Other/ ")});
  ASSERT_TRUE(added) << added.error().text;
  EXPECT_EQ(stored().locations.back().locator, " D:\\Other/ ");
  expect_refused([&] { return add_vdir_locations(test::key_at(key()), log(), id, {loc("D:\\Other")}); },
                 "location already exists for this vault: D:\\Other");
  // Twice in one call, and empty keys; nothing of the call is added.
  expect_refused(
      [&] {
        return add_vdir_locations(test::key_at(key()), log(), id, {loc("/n1"), loc("/n1/")});
      },
      "location already exists for this vault: /n1");
  // Each of these leaves an empty key, so a bare root such as " / " is refused as well. The valid
  // /fine stands before it to show that the call adds either all of its locations or none.
  for (const char* empty : {"", "  ", "\\/\\", " / "})
    expect_refused(
        [&] {
          return add_vdir_locations(test::key_at(key()), log(), id, {loc("/fine"), loc(empty)});
        },
        "location locator is empty");
  // The same folder in another vault is fine.
  const std::uint64_t other = create("w");
  EXPECT_TRUE(add_vdir_locations(test::key_at(key()), log(), other, {loc("D:\\Backup")}));
}

TEST_F(VdirOpsTest, AddContinuesTargetIdsAndPriorities) {
  const std::uint64_t id = create("v", {loc("/a"), loc("/b")});
  VaultDirectory d = stored();
  // The raised priority tells two rules apart: going on from the highest value gives 8 and 9,
  // counting the rows would give 2 and 3.
  d.locations[1].priority = 7;
  plant(d);
  auto added = add_vdir_locations(test::key_at(key()), log(), id, {loc("/c"), loc("/d")});
  ASSERT_TRUE(added) << added.error().text;
  d = stored();
  ASSERT_EQ(d.locations.size(), 4u);
  EXPECT_EQ(d.locations[2].priority, 8u);
  EXPECT_EQ(d.locations[3].priority, 9u);
  EXPECT_EQ(d.locations[2].target_id, 3u);
  EXPECT_EQ(d.locations[3].target_id, 4u);
  EXPECT_EQ(d.vaults[0].storage_count, 4u);
  // The reply: the vault's locations in location order.
  std::vector<std::uint16_t> targets;
  for (const auto& l : *added) targets.push_back(l.target_id);
  EXPECT_EQ(targets, (std::vector<std::uint16_t>{1, 2, 3, 4}));

  // A vault without live rows starts again at priority 0, after the deleted
  // rows' target ids are no longer counted.
  const std::uint64_t bare = create("bare", {loc("/z")});
  ASSERT_TRUE(delete_vdir_location(test::key_at(key()), log(), bare, 1));
  ASSERT_TRUE(add_vdir_locations(test::key_at(key()), log(), bare, {loc("/y")}));
  EXPECT_EQ(stored().locations.back().priority, 0u);
  EXPECT_EQ(stored().locations.back().target_id, 1u);
}

TEST_F(VdirOpsTest, DeleteLocationByTargetOrExactLocator) {
  const std::uint64_t id = create("v", {loc("/a"), loc("/b/"), loc("/c")});
  // Deleting compares the stored text exactly: /a/ does not find /a and /b does not find /b/,
  // although adding would treat each pair as the same folder.
  expect_refused([&] { return delete_vdir_location_by_locator(test::key_at(key()), log(), id, "/a/"); },
                 "location not found in VDIR");
  expect_refused([&] { return delete_vdir_location_by_locator(test::key_at(key()), log(), id, "/b"); },
                 "location not found in VDIR");
  expect_refused([&] { return delete_vdir_location(test::key_at(key()), log(), id, 9); }, "location not found in VDIR");
  // No vault has this id, yet the error names the location, because the location row is looked up
  // before the vault entry.
  expect_refused([&] { return delete_vdir_location(test::key_at(key()), log(), id + 1, 1); },
                 "location not found in VDIR");

  auto r = delete_vdir_location_by_locator(test::key_at(key()), log(), id, "/b/");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r, (RemovedLocation{"/b/", "", id, 2, true, LocationKind::Local}));
  r = delete_vdir_location(test::key_at(key()), log(), id, 1);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->locator, "/a");
  EXPECT_EQ(stored().vaults[0].storage_count, 1u);
  expect_refused([&] { return delete_vdir_location(test::key_at(key()), log(), id, 1); }, "location not found in VDIR");
}

// A location row whose vault is gone: the delete is refused and nothing saved.
TEST_F(VdirOpsTest, DeleteLocationOfAMissingVault) {
  // Planted by hand, since deleting a vault keeps its entry. The row is found, but there is no
  // vault whose storage_count could go down, so the row must not be stored as deleted either.
  VaultDirectory d = empty_vdir();
  d.locations.push_back({42, 1, LocationKind::Local, 0, true, "/orphan", "", 1, 1, false});
  plant(d);
  expect_refused([&] { return delete_vdir_location(test::key_at(key()), log(), 42, 1); }, "vault id not found in VDIR");
}

TEST_F(VdirOpsTest, LocationOrderAndOnlineState) {
  test::TempDir folders;
  fs::create_directory(folders / "dir");
  fs::create_symlink(folders / "dir", folders / "link");
  test::spit(folders / "file", std::vector<std::uint8_t>{1});
  std::vector<LocationEntry> rows = {
      {5, 3, LocationKind::Local, 1, true, (folders / "dir").string(), "dir", 1, 30, false},
      {5, 1, LocationKind::GoogleDrive, 1, true, (folders / "link").string(), "link", 1, 10, false},
      {5, 2, LocationKind::Local, 0, true, "relative/dir", "rel", 1, 20, false},
      {5, 4, LocationKind::Local, 0, true, (folders / "file").string(), "file", 1, 40, false},
      {5, 6, LocationKind::Local, 0, true, (folders / "gone").string(), "gone", 1, 50, true},
      {5, 7, LocationKind::Local, 2, true, (folders / "dir").string() + std::string(1, '\0') + "x", "nul", 1, 0, false},
      {6, 1, LocationKind::Local, 0, true, (folders / "dir").string(), "other vault", 1, 60, false},
  };
  // Rows sort by priority, then target id: 2 and 4 at priority 0, 1 and 3 at priority 1, 7 at
  // priority 2. Deleted target 6 and the row of vault 6 drop out.
  const auto infos = location_infos_for_vault(rows, 5);
  struct Want {
    std::uint16_t target;
    bool online;
  };
  // A directory is online, also behind a symlink and whatever the kind, while the plain file and
  // the relative path are not. Target 7's path holds a NUL byte: cut off there, it would name the
  // existing folder and wrongly read as online.
  const std::vector<Want> want = {{2, false}, {4, false}, {1, true}, {3, true}, {7, false}};
  ASSERT_EQ(infos.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(infos[i].target_id, want[i].target) << i;
    EXPECT_EQ(infos[i].online, want[i].online) << i;
  }
  EXPECT_EQ(infos[2].kind_name, "GoogleDrive");
  EXPECT_EQ(infos[2].updated_unix, 10u);
  EXPECT_TRUE(location_infos_for_vault(rows, 7).empty());
}

TEST_F(VdirOpsTest, ActiveOnlineLocationsKeepOrderAndGiveThePrimary) {
  auto info = [](const char* name, bool active, bool online) {
    LocationInfo i;
    i.display_name = name;
    i.active = active;
    i.online = online;
    return i;
  };
  // A fails on online alone and C on active alone, so each condition is tested by itself. The
  // first row that meets both is the primary.
  const std::vector<LocationInfo> rows = {info("A", true, false), info("B", true, true), info("C", false, true),
                                          info("D", true, true)};
  const auto kept = active_online_locations(rows);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].display_name, "B");  // the primary
  EXPECT_EQ(kept[1].display_name, "D");
}

TEST_F(VdirOpsTest, LocationsOfAVaultWithoutRowsIsAnEmptyList) {
  // Neither the file nor vault 77 exists. A missing file reads as an empty catalogue, and an
  // unknown vault gives an empty list here, where adding to it would be an error.
  auto none = vault_locations_from_vdir(test::key_at(key()), log(), 77);
  ASSERT_TRUE(none) << none.error().text;
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(fs::exists(log()));  // reading saves nothing
}

TEST_F(VdirOpsTest, ReadFailuresStopEveryChange) {
  // A directory in the file's place makes the read fail. If that passed for a missing file, the
  // create would start from an empty catalogue and lose the stored vaults on saving.
  fs::create_directory(log());
  auto r = create_vdir_vault(test::key_at(key()), log(), "v", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, errno_text(EISDIR));
  EXPECT_TRUE(fs::is_empty(log()));
}

TEST_F(VdirOpsTest, ChangesThatWouldOverflowAFieldAreRefused) {
  const std::uint64_t id = create("v", {loc("/a")});

  VaultDirectory d = stored();
  // The next target id would be 65536, which wraps to 0 in a 16-bit field.
  d.locations[0].target_id = kMaxTargetId;
  plant(d);
  expect_refused([&] { return add_vdir_locations(test::key_at(key()), log(), id, {loc("/b")}); },
                 "no target id left for this vault (at most 65535)");
  EXPECT_TRUE(add_vdir_locations(test::key_at(key()), log(), id, {}));  // adding nothing needs no number

  d = stored();
  // Back to 1 so that target ids have room and the priority limit decides. After 254, two
  // locations would need 255 and 256.
  d.locations[0].target_id = 1;
  d.locations[0].priority = 254;
  plant(d);
  expect_refused(
      [&] {
        return add_vdir_locations(test::key_at(key()), log(), id, {loc("/b"), loc("/c")});
      },
      "no priority left for this vault (at most 255)");
  ASSERT_TRUE(add_vdir_locations(test::key_at(key()), log(), id, {loc("/b")}));  // takes 255, the last one
  expect_refused([&] { return add_vdir_locations(test::key_at(key()), log(), id, {loc("/c")}); },
                 "no priority left for this vault (at most 255)");

  std::vector<NewLocation> many;
  // 257 locations would need priorities 0 to 256; one fewer ends at 255 and fits.
  for (int i = 0; i < 257; ++i) many.push_back(loc("/m" + std::to_string(i)));
  expect_refused([&] { return create_vdir_vault(test::key_at(key()), log(), "many", many); },
                 "no priority left for this vault (at most 255)");
  many.pop_back();
  EXPECT_TRUE(create_vdir_vault(test::key_at(key()), log(), "many", many));

  d = stored();
  // One above this value would wrap to 0 in 64 bits.
  d.vaults[0].vault_id = std::numeric_limits<std::uint64_t>::max();
  d.vaults[0].deleted = true;  // a deleted entry's id still counts
  plant(d);
  expect_refused([&] { return create_vdir_vault(test::key_at(key()), log(), "w", {}); }, "no vault id left in VDIR");
}

TEST_F(VdirOpsTest, ListsStopAtTheirCountsLimit) {
  VaultDirectory d = empty_vdir();
  // Every entry is deleted and still takes up room, as the limit covers stored entries. The
  // counter is wider than 16 bits because a 16-bit one would wrap at 65535 and never leave the
  // loop.
  for (std::uint64_t i = 1; i <= kVdirMaxEntries; ++i) d.vaults.push_back({i, "", 1, 0, 0, 0, false, false, true});
  d.locations.push_back({1, 1, LocationKind::Local, 0, true, "/x", "", 0, 0, true});
  plant(d);
  expect_refused([&] { return create_vdir_vault(test::key_at(key()), log(), "one too many", {}); },
                 "too many vaults in VDIR (at most 65535)");

  d.vaults.resize(2);
  d.vaults[1].deleted = false;
  // Fills the list with copies of one deleted row of vault 1. Vault 2 has no rows of its own, so
  // its refusal shows that the limit holds for the whole catalogue. With two vaults left, the
  // create below also fails on locations, not on vaults.
  d.locations.resize(kVdirMaxEntries, d.locations[0]);
  plant(d);
  expect_refused([&] { return add_vdir_locations(test::key_at(key()), log(), 2, {loc("/y")}); },
                 "too many locations in VDIR (at most 65535)");
  expect_refused([&] { return create_vdir_vault(test::key_at(key()), log(), "w", {loc("/y")}); },
                 "too many locations in VDIR (at most 65535)");
}

TEST(VdirTouch, CountsGenerationAndTime) {
  VaultDirectory d;
  d.vaults.resize(2);
  d.locations.resize(3);
  // One below the top: the first touch reaches it and the second must stay there. A wrap to 0
  // would number a newer catalogue below the older ones.
  d.generation = std::numeric_limits<std::uint32_t>::max() - 1;
  touch_vdir(d);
  EXPECT_EQ(d.generation, std::numeric_limits<std::uint32_t>::max());
  touch_vdir(d);
  EXPECT_EQ(d.generation, std::numeric_limits<std::uint32_t>::max());  // saturates
  EXPECT_EQ(d.vault_count, 2u);
  EXPECT_EQ(d.location_count, 3u);
  EXPECT_GT(d.updated_unix, 1'600'000'000u);
}

TEST(VdirRecords, JsonFieldsInRecordOrder) {
  // The whole text is compared, so the order of the keys counts; a sorted object would start with
  // "active".
  const LocationInfo info{7, LocationKind::Dropbox, "Dropbox", 2, true, "Box", "/box", false, 1234};
  EXPECT_EQ(to_json(info).dump(),
            R"({"target_id":7,"kind":3,"kind_name":"Dropbox","priority":2,"active":true,"display_name":"Box",)"
            R"("locator":"/box","online":false,"updated_unix":1234})");
  // The largest 64-bit id must come out digit for digit. A detour through a double would round it,
  // and a signed type would turn it into -1.
  const VaultListEntry v{18446744073709551615u, "V", 2, false, true, 99};
  EXPECT_EQ(to_json(v).dump(), R"({"vault_id":18446744073709551615,"name":"V","storage_count":2,"requires_pin":false,)"
                               R"("requires_totp":true,"updated_unix":99})");
  // Removed locations carry the kind as a number with no kind_name beside it, and the vault id
  // follows the list.
  const DeletedVault gone{"V", {{"/a", "A", 5, 1, true, LocationKind::OneDrive}}, 5};
  EXPECT_EQ(to_json(gone).dump(),
            R"({"vault_name":"V","removed_locations":[{"locator":"/a","display_name":"A","vault_id":5,)"
            R"("target_id":1,"active":true,"kind":4}],"vault_id":5})");
}

}  // namespace
}  // namespace qs
