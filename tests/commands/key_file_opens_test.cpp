// One open of the key file and at most one read of the pad's key from the
// secret store per command: an encryption and a decryption in every loose
// mode, an encryption into a vault, and the decryption of the files of a
// vault of the legacy layout, over a chunk-encrypted pad. Opens are
// counted by the kernel (inotify), key reads by the store the command is given.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "commands/decrypt_cmds.hpp"
#include "commands/encrypt_cmds.hpp"
#include "commands/vault_catalog_cmds.hpp"
#include "encrypt_fixture.hpp"
#include "formats/ocv3.hpp"
#include "platform/memory_secret_store.hpp"
#include "support/file_events.hpp"
#include "support/pad_keys.hpp"
#include "vault/objects/store_layout.hpp"
#include "vault_ops/legacy_layout.hpp"
#include "vault_ops/vault_decrypt.hpp"

namespace qs {
namespace {

namespace fs = std::filesystem;

// A memory store that counts the reads of values.
class CountingStore final : public SecretStore {
 public:
  // The count goes up before the lookup, so a load that finds nothing is counted as well.
  SecretStoreResult<SecretBytes> load(std::string_view name) override {
    ++loads;
    return inner_.load(name);
  }
  SecretStoreResult<void> store(std::string_view name, std::span<const std::uint8_t> bytes) override {
    return inner_.store(name, bytes);
  }
  SecretStoreResult<void> remove(std::string_view name) override { return inner_.remove(name); }
  // Public so that the fixture's count() can reset it before a command and read it afterwards.
  int loads = 0;

 private:
  MemorySecretStore inner_;
};

// The drive's record is filled in by hand and put into the state, so no scan of volumes runs. Its
// fields must agree with the key file written in the constructor, above all the uid and the pad
// length.
class KeyFileOpens : public ::testing::Test {
 protected:
  KeyFileOpens() {
    const fs::path folder = dir_ / "drive";
    fs::create_directories(folder);
    KeyHeader h = test::test_header(test::kLooseTestPadLen);
    drive_.mount_point = folder;
    drive_.key_path = folder / ".USBKEY01.dat";
    drive_.log_path = folder / otpl_file_name(h.key_uid);
    drive_.key_uid = h.key_uid;
    drive_.role = DongleRole{DongleRoleKind::Master, kRoleMaster};
    // Both lengths take the value that write_key_file gets as pad_len below.
    drive_.pad_bytes = drive_.key_len = test::kLooseTestPadLen;
    drive_.key_name = h.key_name;
    drive_.dongle_name = h.dongle_name;
    test::write_key_file(drive_.key_path,
                         {.pad_len = test::kLooseTestPadLen, .seed = 5, .form = test::PadForm::Encrypted});
    test::set_dongles(*state_, {drive_});
    input_ = dir_ / "plain.txt";
    test::spit(input_, test::known_bytes(1000, 9));
  }

  struct Count {
    int opens;
    int key_reads;
  };
  // Runs the command between two readings. The counter watches the key file from just before the
  // call, and loads is set to zero there, so opens and key reads made by the set-up stay out of
  // the result.
  template <class F>
  Count count(F&& command) {
    test::OpenCounter counter(drive_.key_path);
    store_->loads = 0;
    command();
    return {counter.opens(), store_->loads};
  }

  test::TempDir dir_;
  std::shared_ptr<CountingStore> store_ = std::make_shared<CountingStore>();
  // Declared after store_ because members are initialised in declaration order and this one takes
  // the store. It is also destroyed first.
  test::PadKeysScope scope_{store_};
  std::unique_ptr<AppState> state_ = new_app_state();
  DongleRecord drive_;
  fs::path input_;
};

TEST_F(KeyFileOpens, OneOpenAndOneKeyReadForEachLooseEncryptionAndDecryption) {
  for (const std::string mode : {"ocv3", "ocv3_plain_name", "otp1_plain_name", "ocv2"}) {
    SCOPED_TRACE(mode);
    const fs::path out = dir_ / ("enc-" + mode);
    fs::create_directories(out);
    EncryptRequest req;
    req.file_path = input_.string();
    req.out_path = out.string();
    req.filename_mode = mode;
    // These two modes use a range of the pad. It is reserved before count() starts, so what the
    // reservation itself opens does not show up in the encryption's count. The length is the 1000
    // bytes of the input.
    if (mode == "otp1_plain_name" || mode == "ocv2") {
      test::TestKeyDrive as_drive{drive_, {}, {}};
      const std::uint64_t start = test::reserve(*state_, as_drive, 1000);
      req.start_offset = start;
      req.end_offset = start + 1000;
    }
    // Carries the path out of the lambda. A failed ASSERT inside the lambda returns from the
    // lambda alone, so the ASSERT on this value is what stops the test.
    std::optional<std::string> output;
    const Count enc = count([&] {
      auto r = encrypt_with_reservation(*state_, *store_, req);
      ASSERT_TRUE(r) << r.error();
      output = r->output_path;
    });
    EXPECT_EQ(enc.opens, 1);
    // An upper bound, not an equality: a command that reads no key from the store passes too.
    EXPECT_LE(enc.key_reads, 1);
    ASSERT_TRUE(output);

    const fs::path dec_dir = dir_ / ("dec-" + mode);
    fs::create_directories(dec_dir);
    const Count dec = count([&] {
      auto r = decrypt_encrypted_file(*state_, *store_, *output, dec_dir.string());
      ASSERT_TRUE(r) << r.error();
      EXPECT_TRUE(r->ok);
    });
    EXPECT_EQ(dec.opens, 1);
    EXPECT_LE(dec.key_reads, 1);
  }
}

TEST_F(KeyFileOpens, OneOpenAndOneKeyReadForAnEncryptionIntoAVault) {
  const fs::path location = dir_ / "location";
  fs::create_directories(location);
  auto created = create_vault_cmd(*state_, *store_, CreateVaultRequest{"V", {{0, location.string(), "L", true}}});
  ASSERT_TRUE(created) << created.error();
  EncryptRequest req;
  req.file_path = input_.string();
  req.vault_id = created->vault_id;
  req.filename_mode = "ocv3";  // no pad range: a vault entry keys itself from a seed slice
  // The vault was created before this point, so the one open allowed belongs to the encryption
  // alone.
  const Count enc = count([&] {
    auto r = encrypt_with_reservation(*state_, *store_, req);
    ASSERT_TRUE(r) << r.error();
  });
  EXPECT_EQ(enc.opens, 1);
  EXPECT_LE(enc.key_reads, 1);
}

// Each object of a legacy vault is decrypted as a loose file, with the key
// file the command opened for the vault.
TEST_F(KeyFileOpens, OneOpenAndOneKeyReadForTheFilesOfALegacyVault) {
  // The keys are derived here, outside count(), because the objects are sealed directly with
  // encrypt_ocv3_file and not by a command.
  auto tail = test::read_pad_tail32(drive_.key_path);
  ASSERT_TRUE(tail) << tail.error();
  auto keys = IntegrityKeys::derive(tail->span());
  ASSERT_TRUE(keys);
  const fs::path location = dir_ / "legacy";
  fs::create_directories(location);
  auto created = create_vault_cmd(*state_, *store_, CreateVaultRequest{"V", {{0, location.string(), "L", true}}});
  ASSERT_TRUE(created) << created.error();
  const std::uint64_t vault = created->vault_id;
  // The vault was created with a node folder. Removing that folder and adding the legacy object
  // folder leaves a vault whose files are found in the old place.
  fs::remove_all(node_folder(vault_folder(location, vault)));
  const fs::path objects = legacy_object_folder(vault_folder(location, vault));
  fs::create_directories(objects);
  std::vector<std::string> ids;
  for (const std::string name : {"one.txt", "two.txt", "three.txt"}) {
    const fs::path in = dir_ / name;
    test::spit(in, test::bytes_of(name));
    auto out = encrypt_ocv3_file(**keys, test::key_at(drive_.key_path), in, objects, drive_.key_uid, vault, 0);
    ASSERT_TRUE(out) << out.error();
    // The object id is the little-endian 64-bit number at byte 32 of the sealed file. It is passed
    // on as 16 hex digits, zero-padded, so an id of 0x2a would read 000000000000002a.
    ids.push_back(fmt::format("{:016x}", get_u64le(test::slurp(*out), 32)));
  }
  const fs::path dest = dir_ / "out";
  const Count dec = count([&] {
    auto r = decrypt_vault_objects(*state_, *store_, vault, ids, dest.string());
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->size(), ids.size());
    for (const DecryptObjectResult& e : *r) EXPECT_TRUE(e.ok) << e.message.value_or("");
  });
  // One open for the whole call, not one for each of the three objects.
  EXPECT_EQ(dec.opens, 1);
  EXPECT_LE(dec.key_reads, 1);
  // The expected names are in alphabetical order, which puts three.txt before two.txt, unlike the
  // order of encryption.
  EXPECT_EQ(test::names_in(dest), (std::vector<std::string>{"one.txt", "three.txt", "two.txt"}));
}

}  // namespace
}  // namespace qs
