// A key drive made from the local pad: the files it gets, the vaults that move
// with it, the drives it refuses, and the finalisation that deletes the local
// pad only for the drive that carries it.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>

#include <gtest/gtest.h>

#include <fstream>

#include "demo_mode/demo_config.hpp"
#include "drives/demo_migration.hpp"
#include "drives/drive_target.hpp"
#include "drives/local_pad_provision.hpp"
#include "drives/rescan.hpp"
#include "key_pad/pad_fek.hpp"
#include "provision_fixture.hpp"
#include "support/file_helpers.hpp"
#include "support/local_pad_len.hpp"

namespace qs {
namespace {

using test::mode_of;

namespace fs = std::filesystem;

// Uses EXPECT because ASSERT cannot return from a function with a result. Text that is not exactly
// 8 bytes of hex fails the test and yields a name of zeros.
Name8 name_from_hex(const std::string& hex) {
  Name8 out{};
  auto bytes = hex_decode(hex);
  EXPECT_TRUE(bytes && bytes->size() == out.size()) << hex;
  if (bytes && bytes->size() == out.size()) std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

class Provision : public test::ProvisionTest {};

TEST_F(Provision, WritesThePlainPadWithExactHeadersAndMovesTheVaults) {
  const test::LocalPadLenScope real_length(kDemoPadLen);  // this test checks the real length
  const KeyUid uid = make_local_pad();
  // Gives the counter a value other than zero, so the log check below can tell a carried-over
  // counter from a new one.
  spend(local_files().log_path, local_identity(), 1000);
  const std::uint64_t vault = local_vault("Photos", root());
  // Read before the provisioning, because afterwards the folder is no longer here.
  const auto blob = test::slurp(vault_folder(root(), vault) / "o" / "blob.bin");
  const fs::path usb = folder("usb");
  volumes_->add(usb);

  auto r = provision_dongle_to_usb(app_, usb.string());
  ASSERT_TRUE(r) << r.error();
  const fs::path key_path = usb / ".USBKEY01.dat";
  const fs::path log_path = usb / otpl_file_name(uid);
  EXPECT_EQ(r->key_path, key_path.string());
  EXPECT_EQ(r->log_path, log_path.string());
  EXPECT_EQ(r->key_uid_hex, key_uid_to_hex(uid));
  // A drive name is 8 bytes, so 16 hex digits.
  ASSERT_EQ(r->dongle_name_hex.size(), 16u);

  KeyHeader want;
  want.role = kRoleMaster;
  want.key_uid = uid;
  want.key_name = {'U', 'S', 'B', 'K', 'E', 'Y', '0', '1'};
  // The drive name differs from run to run, so the expected header takes it from the result. Every
  // other field is fixed here or left at its default, which lets the comparison below cover the
  // whole header.
  want.dongle_name = name_from_hex(r->dongle_name_hex);
  want.key_len = 20971520;
  const auto key_bytes = test::slurp(key_path);
  ASSERT_EQ(key_bytes.size(), 128u + 20971520u);
  const auto head = build_key_header(want);
  EXPECT_TRUE(std::equal(head.begin(), head.end(), key_bytes.begin()));
  EXPECT_TRUE(std::equal(key_bytes.begin() + 128, key_bytes.end(), pad_of(local_files().key_path).begin()))
      << "the drive's pad is the local pad decrypted";

  // The log starts where the local pad's stopped, and holds its catalogue
  // with the location moved to the drive.
  const auto log_bytes = test::slurp(log_path);
  ASSERT_GT(log_bytes.size(), LogHeader::SIZE);
  LogHeader log = fresh_log_header(LogIdentity{uid, want.key_name, want.dongle_name, kKeyHeaderLen});
  // The 1000 bytes spent above and nothing more: creating the vault must not move the counter.
  log.used = 1000;
  const auto log_head = build_otpl_header(log);
  EXPECT_TRUE(std::equal(log_head.begin(), log_head.end(), log_bytes.begin()));
  const VaultDirectory local_dir = catalogue_of(local_files().key_path, local_files().log_path);
  // The catalogue key is derived from the drive's own key file, so loading this also shows that
  // the new key file and log belong together.
  const VaultDirectory dir = catalogue_of(key_path, log_path);
  ASSERT_EQ(dir.locations.size(), 1u);
  EXPECT_EQ(dir.locations[0].locator, usb.string());
  // The rewrite counts as one change of the catalogue, however many locations it touches.
  EXPECT_EQ(dir.generation, local_dir.generation + 1);
  EXPECT_EQ(dir.vaults, local_dir.vaults);
  EXPECT_EQ(local_dir.locations[0].locator, root().string()) << "the local catalogue is left as it was";

  EXPECT_EQ(test::slurp(vault_folder(usb, vault) / "o" / "blob.bin"), blob);
  EXPECT_FALSE(fs::exists(root() / "orvune"));
  EXPECT_EQ(mode_of(key_path), 0600u);
  EXPECT_EQ(mode_of(log_path), 0600u);
  // An exact list, so a leftover temporary file would fail it. The log comes first because
  // names_in sorts by byte value.
  EXPECT_EQ(names_in(usb), (std::vector<std::string>{otpl_file_name(uid), ".USBKEY01.dat", "orvune"}));
  EXPECT_TRUE(fs::exists(local_files().key_path)) << "the local pad stays until the finalisation";

  ASSERT_TRUE(rescan_and_emit(app_, true, false));
  const auto listed = list();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].key_path, key_path);
  // The rescan must report the name written into the key header, the same one the finalisation is
  // later given to find the drive.
  EXPECT_EQ(listed[0].dongle_name, want.dongle_name);

  // Two provisionings give two drive names.
  auto again = provision_dongle_to_usb(app_, usb.string());
  // This run meets a drive that already holds the same key uid, and a local folder whose vaults
  // have already moved. Neither may make it fail.
  ASSERT_TRUE(again) << again.error();
  EXPECT_NE(again->dongle_name_hex, r->dongle_name_hex);
}

TEST_F(Provision, RefusalsWriteNothing) {
  make_local_pad();
  const fs::path foreign = folder("foreign");
  // A valid key file with another key uid: overwriting it would destroy somebody's pad, so the
  // drive must be refused.
  test::write_plain_key_file(foreign / ".USBKEY01.dat", test::uid_of(0x77));
  const auto before = test::slurp(foreign / ".USBKEY01.dat");

  struct Case {
    std::string mount;
    std::string error;
  };
  // A folder that does not exist, a drive with a foreign key, and the folder holding the local pad
  // itself, where source and destination would be the same.
  const std::vector<Case> cases = {
      {(volumes_dir_ / "absent").string(), "Destination drive not found: " + (volumes_dir_ / "absent").string()},
      {foreign.string(), std::string(kForeignKeyText)},
      {root().string(), std::string(kSourceDriveText)},
  };
  for (const auto& c : cases) {
    auto r = provision_dongle_to_usb(app_, c.mount);
    ASSERT_FALSE(r) << c.mount;
    EXPECT_EQ(r.error(), c.error);
  }
  // The listing shows that no log was added, and the byte comparison that the foreign key file was
  // not rewritten.
  EXPECT_EQ(names_in(foreign), std::vector<std::string>{".USBKEY01.dat"});
  EXPECT_EQ(test::slurp(foreign / ".USBKEY01.dat"), before);
  EXPECT_FALSE(fs::exists(root() / ".USBKEY01.dat"));

  // The configuration's key uid text.
  auto config = load_demo_config();
  // The real configuration is the base for each case below, so only the key uid text differs.
  ASSERT_TRUE(config);
  const fs::path usb = folder("usb");
  // Blank text counts as no pad at all. 30 digits decode to 15 bytes and fail the length check,
  // while 31 digits cannot be decoded, so that error comes first.
  for (const auto& [text, error] : std::vector<std::pair<std::string, std::string>>{
           {"  ", "No local demo pad found. Please log in first."},
           {std::string(30, 'a'), "key_uid must be 16 bytes, got 15"},
           {std::string(31, 'a'), "Invalid key_uid hex: Odd number of digits"}}) {
    DemoConfig changed = *config;
    changed.key_uid_hex = text;
    ASSERT_TRUE(save_demo_config(changed));
    auto r = provision_dongle_to_usb(app_, usb.string());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), error);
  }
  // Checked after all three cases: the uid must be validated before the first file is created on
  // the drive.
  EXPECT_TRUE(names_in(usb).empty());
}

TEST_F(Provision, SameKeyAgainKeepsTheDrivesUsedCounterAndRefusesToLoseItsVaults) {
  const KeyUid uid = make_local_pad();
  // The drive will start at 1000, and the local log stays there for the rest of the test.
  spend(local_files().log_path, local_identity(), 1000);
  local_vault("Photos", root());
  const fs::path usb = folder("usb");
  auto first = provision_dongle_to_usb(app_, usb.string());
  ASSERT_TRUE(first) << first.error();
  const fs::path key_path = usb / ".USBKEY01.dat";
  const fs::path log_path = usb / otpl_file_name(uid);
  // The drive is used on its own: it spends pad bytes.
  auto header = read_otpl_header_at(log_path);
  ASSERT_TRUE(header);
  // The identity is built from the drive's own header, because its names differ from those of the
  // local pad.
  spend(log_path, LogIdentity{uid, header->key_name, header->dongle_name, kKeyHeaderLen}, 5000);

  auto second = provision_dongle_to_usb(app_, usb.string());
  ASSERT_TRUE(second) << second.error();
  auto after = read_otpl_header_at(log_path);
  ASSERT_TRUE(after);
  // 1000 carried over plus 5000 spent on the drive. Going back to the local 1000 would hand out
  // bytes 1000 to 5999 a second time, and pad bytes may be used only once.
  EXPECT_EQ(after->used, 6000u) << "never below what the drive had spent";
  // The vault known to both sides appears once, not twice.
  EXPECT_EQ(catalogue_of(key_path, log_path).vaults.size(), 1u);

  // A vault made on the drive alone would be lost: refused, nothing changes.
  {
    KeyFile key = KeyFile::open(key_path, store());
    // Written straight into the drive's log, so the local catalogue knows nothing of this vault
    // and replacing the drive's catalogue would drop it.
    ASSERT_TRUE(create_vdir_vault(key, log_path, "Drive only", {{usb.string(), "USB", true}}));
  }
  // Taken after the extra vault is made, so the comparisons below cover only what the refused call
  // did.
  const auto key_before = test::slurp(key_path);
  const auto log_before = test::slurp(log_path);
  auto third = provision_dongle_to_usb(app_, usb.string());
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error(), kCatalogueLossText);
  // The key header holds the drive name, so equal bytes also mean that no new name was given.
  EXPECT_EQ(test::slurp(key_path), key_before);
  EXPECT_EQ(test::slurp(log_path), log_before);
}

// The local pad on a tmpfs, the drive on the work disk: the vault folders are
// copied, and the catalogue is saved only after every copy succeeded.
class ProvisionAcrossFileSystems : public test::ProvisionTest {
 protected:
  // shm_root_ is declared before env_ and so is initialised first, which lets env_ use its path.
  ProvisionAcrossFileSystems() : shm_root_(make_shm_root()), env_("QUILLSTAVE_DEMO_ROOT", shm_root_.string()) {}
  ~ProvisionAcrossFileSystems() override {
    // The error code overload keeps a failed clean-up from throwing out of the destructor. The
    // parent is removed because mkdtemp made that folder and "demo" lies inside it.
    std::error_code ec;
    if (!shm_root_.empty()) fs::remove_all(shm_root_.parent_path(), ec);
  }
  static fs::path make_shm_root() {
    std::string tmpl = "/dev/shm/qs-provision-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer. On
    // failure the path stays empty, and crosses() turns that into a skip.
    if (::mkdtemp(tmpl.data()) == nullptr) return {};
    return fs::path(tmpl) / "demo";
  }
  // Different device numbers mean different file systems, between which a rename fails and the
  // folders have to be copied. On a single device these tests would not reach the copy at all, so
  // they skip.
  bool crosses() {
    struct stat a {
    }, b{};
    return !shm_root_.empty() && ::stat(shm_root_.parent_path().c_str(), &a) == 0 &&
           ::stat(volumes_dir_.path().c_str(), &b) == 0 && a.st_dev != b.st_dev;
  }
  fs::path shm_root_;
  test::ScopedEnv env_;
};

TEST_F(ProvisionAcrossFileSystems, CopiesTheVaultsThenSavesTheCatalogue) {
  if (!crosses()) GTEST_SKIP() << "/dev/shm is not a file system of its own here";
  const KeyUid uid = make_local_pad();
  const std::uint64_t a = local_vault("A", shm_root_);
  // Two vaults, with blob contents seeded by their ids, so a folder copied to the wrong vault
  // would show.
  const std::uint64_t b = local_vault("B", shm_root_);
  fs::create_directories(vault_folder(shm_root_, a) / "n" / "deep");
  test::spit(vault_folder(shm_root_, a) / "n" / "deep" / "x.node", test::known_bytes(300));
  // Following the link would bring a file from outside the vault onto the drive, and opening the
  // FIFO for reading would block until a writer came.
  ASSERT_EQ(::symlink("/etc/passwd", (vault_folder(shm_root_, a) / "link").c_str()), 0);
  ASSERT_EQ(::mkfifo((vault_folder(shm_root_, a) / "fifo").c_str(), 0600), 0);
  const fs::path usb = folder("usb");

  auto r = provision_dongle_to_usb(app_, usb.string());
  ASSERT_TRUE(r) << r.error();
  for (std::uint64_t id : {a, b})
    EXPECT_EQ(test::slurp(vault_folder(usb, id) / "o" / "blob.bin"),
              test::known_bytes(5000, static_cast<std::uint32_t>(id)));
  EXPECT_EQ(test::slurp(vault_folder(usb, a) / "n" / "deep" / "x.node"), test::known_bytes(300));
  EXPECT_EQ(names_in(vault_folder(usb, a)), (std::vector<std::string>{"n", "o"})) << "links and FIFOs skipped";
  // After a copy the source has to be removed as a step of its own; a rename would have done both.
  EXPECT_FALSE(fs::exists(shm_root_ / "orvune"));
  const VaultDirectory dir = catalogue_of(usb / ".USBKEY01.dat", usb / otpl_file_name(uid));
  ASSERT_EQ(dir.locations.size(), 2u);
  // One pass over the catalogue must have moved both locations.
  for (const auto& loc : dir.locations) EXPECT_EQ(loc.locator, usb.string());
}

TEST_F(ProvisionAcrossFileSystems, AFailedCopyEndsBeforeTheCatalogueIsSaved) {
  if (!crosses()) GTEST_SKIP() << "/dev/shm is not a file system of its own here";
  const KeyUid uid = make_local_pad();
  const std::uint64_t a = local_vault("A", shm_root_);
  const fs::path usb = folder("usb");
  // Something already stands where the copy needs a folder: it is not removed.
  fs::create_directories(vault_folder(usb, a));
  // A plain file named "o" blocks the folder of that name which the copy has to create for
  // blob.bin.
  test::spit(vault_folder(usb, a) / "o", test::known_bytes(10));

  auto r = provision_dongle_to_usb(app_, usb.string());
  ASSERT_FALSE(r);
  // Only the start is compared, since the rest depends on the paths of this run.
  EXPECT_TRUE(r.error().starts_with("Failed to migrate your existing vaults to the USB key: copy ")) << r.error();
  // The log already exists with its bare header when the copy fails. A catalogue saved at that
  // point would name the drive for a vault that is not complete there.
  EXPECT_EQ(fs::file_size(usb / otpl_file_name(uid)), LogHeader::SIZE) << "no catalogue saved";
  EXPECT_EQ(test::slurp(vault_folder(usb, a) / "o"), test::known_bytes(10));
  EXPECT_EQ(test::slurp(vault_folder(shm_root_, a) / "o" / "blob.bin"),
            test::known_bytes(5000, static_cast<std::uint32_t>(a)))
      << "the source stays whole";
}

TEST(DemoLocators, OnlyLiveLocationsAtTheLocalPadsFolderItselfMove) {
  struct Case {
    std::string locator;
    bool deleted;
    bool moved;
  };
  // Trailing slashes and backslashes and the case of letters are ignored, so the first four match.
  // A subfolder and a shorter name that is merely a prefix do not, and neither does a deleted
  // entry, although its path is equal.
  const std::vector<Case> cases = {
      {"/home/u/.local/share/qs/demo", false, true},      {"/home/u/.local/share/qs/demo/", false, true},
      {"/home/u/.local/share/qs/demo\\/", false, true},   {"/HOME/U/.local/share/QS/Demo", false, true},
      {"/home/u/.local/share/qs/demo/sub", false, false}, {"/home/u/.local/share/qs/dem", false, false},
      {"/home/u/.local/share/qs/demo", true, false},
  };
  VaultDirectory dir;
  dir.generation = 7;
  for (const auto& c : cases) {
    LocationEntry loc;
    loc.locator = c.locator;
    loc.deleted = c.deleted;
    loc.updated_unix = 1;
    dir.locations.push_back(loc);
  }
  // The old root has two trailing slashes, which are ignored here too. The new locator is stored
  // exactly as given, with its slash.
  EXPECT_EQ(rewrite_demo_locators(dir, "/home/u/.local/share/qs/demo//", "/media/KEY/", 1234), 4u);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(dir.locations[i].locator, cases[i].moved ? "/media/KEY/" : cases[i].locator) << i;
    // Entries left alone keep their old time 1, so they do not look freshly changed.
    EXPECT_EQ(dir.locations[i].updated_unix, cases[i].moved ? 1234u : 1u) << i;
  }
  // From 7 to 8: one step for the four rewritten entries together.
  EXPECT_EQ(dir.generation, 8u);
  EXPECT_EQ(dir.updated_unix, 1234u);
  // The test never set this count, so the rewrite itself must have brought it to the 7 entries,
  // the deleted one included.
  EXPECT_EQ(dir.location_count, cases.size());

  // Nothing rewritten: the catalogue is not marked changed; the generation
  // saturates.
  EXPECT_EQ(rewrite_demo_locators(dir, "/elsewhere", "/media/KEY/", 99), 0u);
  EXPECT_EQ(dir.generation, 8u);
  // The largest 32-bit value: a plain increment would wrap to 0.
  dir.generation = 0xffffffffu;
  // The same four entries again, now at "/media/KEY/" and matched without the slash. The rewrite
  // still happens although the generation cannot rise.
  EXPECT_EQ(rewrite_demo_locators(dir, "/media/KEY", "/media/OTHER", 5), 4u);
  EXPECT_EQ(dir.generation, 0xffffffffu);
}

TEST_F(Provision, ADamagedLocalCatalogueStopsEverythingAndWithoutOneTheVaultFoldersStillMove) {
  const KeyUid uid = make_local_pad();
  const std::uint64_t vault = local_vault("Photos", root());
  const fs::path store = root() / "orvune";
  // One more folder with the right prefix that no catalogue entry mentions, one with a capital V,
  // and one without the prefix.
  for (const char* name : {"vault-00000000000000aa", "Vault-00000000000000bb", "notes"})
    fs::create_directories(store / name);
  const std::vector<std::string> all = names_in(store);

  // A local catalogue that fails its check: the drive gets nothing at all.
  auto log = test::slurp(local_files().log_path);
  // One flipped bit in the last byte of the log, where the catalogue lies, is enough to make
  // loading it fail.
  log.back() ^= 0x01;
  test::spit(local_files().log_path, log);
  const fs::path first = folder("first");
  auto bad = provision_dongle_to_usb(app_, first.string());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(
      bad.error().starts_with("Failed to migrate your existing vaults to the USB key: load demo vault "
                              "directory: "))
      << bad.error();
  // The catalogue must therefore be loaded before the key file is written, not after.
  EXPECT_TRUE(names_in(first).empty());
  EXPECT_EQ(names_in(store), all);

  // No local log: an empty catalogue, nothing saved, and only the "vault-"
  // folders move.
  fs::remove(local_files().log_path);
  const fs::path usb = folder("usb");
  auto r = provision_dongle_to_usb(app_, usb.string());
  ASSERT_TRUE(r) << r.error();
  // The folder ending in "aa" moves although no catalogue lists it: the choice goes by folder
  // name, not by vault id.
  EXPECT_EQ(names_in(usb / "orvune"),
            (std::vector<std::string>{vault_folder(usb, vault).filename().string(), "vault-00000000000000aa"}));
  // The prefix is compared with its case, unlike the locators, so "Vault-" stays behind.
  EXPECT_EQ(names_in(store), (std::vector<std::string>{"Vault-00000000000000bb", "notes"}));
  EXPECT_EQ(fs::file_size(usb / otpl_file_name(uid)), LogHeader::SIZE) << "no catalogue saved";
}

TEST_F(Provision, FinalisationDeletesTheLocalPadOnlyForTheDriveThatCarriesIt) {
  const KeyUid uid = make_local_pad();
  // Right drive name ("LOCALPAD" of the test key files), other key uid; and
  // the right key uid with another pad.
  const fs::path other = drive("other", test::uid_of(0x77));
  const fs::path same_uid = folder("same-uid");
  test::write_key_file(same_uid / ".USBKEY01.dat", test::KeyFileSpec{uid, kRoleMaster, 8192, 99});
  volumes_->add(same_uid);
  // Both test drives carry this same name, so the name alone cannot decide which one is the new
  // drive.
  const std::string name_hex = bytes_to_hex(test::test_header(0).dongle_name);
  // The first pass sees both drives; then the one with the other key uid is removed, and the
  // second pass must refuse the matching uid on the strength of its pad alone.
  for (int i = 0; i < 2; ++i) {
    auto r = finalize_dongle_migration(app_, name_hex);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kNewDriveNotFoundText);
    volumes_->remove(other);
  }
  // A refusal must leave all three parts of the local pad: key file, configuration and stored key.
  // Losing any of them before the right drive is confirmed could cost the user the vaults.
  EXPECT_TRUE(fs::exists(local_files().key_path));
  EXPECT_TRUE(fs::exists(config_path()));
  EXPECT_TRUE(load_pad_fek(store(), uid));

  // 15 digits are an odd number and "g" is no hex digit, so both fail to decode. 20 digits decode
  // well, to 10 bytes, and fail only on the length.
  for (const auto& [text, error] :
       std::vector<std::pair<std::string, std::string>>{{std::string(15, 'a'), "Invalid dongle_name_hex"},
                                                        {std::string(16, 'g'), "Invalid dongle_name_hex"},
                                                        {std::string(20, 'a'), "dongle_name_hex must be 16 chars"}}) {
    auto r = finalize_dongle_migration(app_, text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), error);
  }

  // Removed so that the real drive is the only one in the final list.
  volumes_->remove(same_uid);
  const fs::path usb = folder("usb");
  volumes_->add(usb);
  auto made = provision_dongle_to_usb(app_, usb.string());
  ASSERT_TRUE(made) << made.error();
  // The name is accepted in capitals, while the returned id is in the lower case that the
  // provisioning gave.
  std::string upper = made->dongle_name_hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto done = finalize_dongle_migration(app_, upper);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->dongle_id, made->dongle_name_hex);
  EXPECT_FALSE(done->message.empty());
  EXPECT_FALSE(fs::exists(local_files().key_path));
  EXPECT_FALSE(fs::exists(local_files().log_path));
  EXPECT_FALSE(fs::exists(config_path()));
  EXPECT_FALSE(load_pad_fek(store(), uid)) << "the local pad's key is crypto-erased";
  const auto events = take_events();
  ASSERT_FALSE(events.empty());
  // The finalisation sends the drive list itself, so no separate scan is needed here.
  EXPECT_EQ(events.back().name, "dongle:list");
  EXPECT_EQ(events.back().payload.size(), 1u);
  EXPECT_EQ(events.back().payload[0]["key_path"], (usb / ".USBKEY01.dat").string());
}

TEST_F(Provision, AFailedCryptoEraseOfTheLocalPadStillFinalisesWithAWarning) {
  const KeyUid uid = make_local_pad();
  const fs::path usb = folder("usb");
  volumes_->add(usb);
  auto made = provision_dongle_to_usb(app_, usb.string());
  ASSERT_TRUE(made) << made.error();
  // Only the next removal fails, once; reads and writes of the store keep working, so the
  // finalisation can still compare the pads.
  store().fail_next(SecretStoreErrorKind::Unavailable, 1, SecretStoreOp::Remove);
  auto done = finalize_dongle_migration(app_, made->dongle_name_hex);
  // The call still succeeds, because the drive already carries the pad; the problem is reported in
  // the message instead of as an error.
  ASSERT_TRUE(done) << done.error();
  // The store's own error text follows the code in brackets, so only the fixed start is compared.
  EXPECT_TRUE(
      done->message.starts_with("Warning: secure deletion of the demo key did not complete. Please contact "
                                "support if this persists. (SECURE_DELETE_FEK_ERASE_FAILED: "))
      << done->message;
  EXPECT_FALSE(fs::exists(local_files().key_path)) << "the pad files go all the same";
  EXPECT_TRUE(load_pad_fek(store(), uid)) << "the key the store would not remove";
}

}  // namespace
}  // namespace qs
