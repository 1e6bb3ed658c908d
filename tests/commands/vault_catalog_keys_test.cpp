// create_vault_cmd seals the root folder node under the keys of the MASTER
// key file it uses, whatever key set the process happens to hold.
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "commands/vault_catalog_cmds.hpp"
#include "key_pad/integrity_keys.hpp"
#include "vault/objects/stage1_nodes.hpp"
#include "vault/objects/store_layout.hpp"
#include "vault/vault_fixture.hpp"

namespace qs {
namespace {

namespace fs = std::filesystem;

TEST(VaultCatalogKeys, RootNodeIsSealedUnderTheMasterKeyFilesOwnTail) {
  vault_test::TestDrive drive(11);
  test::TempDir dir;
  auto state = new_app_state();
  DongleRecord master;
  master.key_path = drive.key_path;
  master.log_path = drive.log_path;
  master.key_uid = test::test_uid();
  (void)state->dongles.write([&](std::vector<DongleRecord>& l) { l = {master}; });

  // The process holds the keys of some other key file.
  const auto other_tail = test::known_bytes(32, 99);
  ASSERT_TRUE(set_integrity_keys_from_tail(other_tail));

  auto created =
      create_vault_cmd(*state, test::pad_keys(), CreateVaultRequest{"V", {{0, dir.path().string(), "D", true}}});
  ASSERT_TRUE(created) << created.error();
  const auto node = test::slurp(node_path(vault_folder(dir.path(), created->vault_id), kRootDirId));

  auto own = IntegrityKeys::derive(std::span(drive.key_bytes).last(32));
  ASSERT_TRUE(own);
  auto opened = decrypt_dir_node(**own, master.key_uid, node);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened, (DirNode{created->vault_id, kRootDirId, 0, ""}));

  auto installed = current_integrity_keys();
  ASSERT_TRUE(installed);
  EXPECT_FALSE(decrypt_dir_node(**installed, master.key_uid, node));
}

}  // namespace
}  // namespace qs
