// The shared preamble of the vault-content commands: its failure texts, the
// drive rules, and the second factor enforced by the back end.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "crypto/base32.hpp"
#include "crypto/totp.hpp"
#include "support/pad_keys.hpp"
#include "vault/catalogue/vdir_ops.hpp"
#include "vault/second_factor/unlock_set.hpp"
#include "vault_ops/vault_context.hpp"
#include "vault_ops/vault_ops_fixture.hpp"

namespace qs {
namespace {

namespace fs = std::filesystem;

struct CommandCall {
  std::string name;
  Json args;
};

// One call of each command on vault `v` that gets past its own argument checks.
std::vector<CommandCall> calls_on(std::uint64_t v) {
  return {
      {"get_vault_tree", {{"vaultId", v}}},
      {"create_vault_folder", {{"vaultId", v}, {"name", "Docs"}}},
      {"rename_vault_object", {{"vaultId", v}, {"fileObjectIdHex", "00000000000000ab"}, {"newName", "x"}}},
      {"delete_vault_objects", {{"vaultId", v}, {"fileObjectIdsHex", {"ab"}}}},
      {"apply_vault_layout_changes", {{"vaultId", v}, {"changes", {{{"file_object_id_hex", "ab"}}}}}},
  };
}

class VaultContextTest : public test::VaultOpsTest {};

TEST_F(VaultContextTest, DriveAndVaultFailures) {
  // Without any drive: the tree may use a SLAVE, the others need the MASTER.
  for (const auto& c : calls_on(1))
    EXPECT_EQ(call(c.name, c.args).text,
              c.name == "get_vault_tree" ? "no key dongle available" : "no MASTER key dongle available")
        << c.name;
  // Step 1 comes before everything, the drive included.
  for (auto c : calls_on(1)) {
    c.args.erase("vaultId");
    EXPECT_EQ(call(c.name, c.args).text, "missing parameter: vaultId") << c.name;
  }

  plug_key();
  const fs::path home = location("home");
  const fs::path away = location("away");
  const std::uint64_t v = create_vault({home});
  const std::uint64_t gone = create_vault({away});
  fs::remove_all(away);  // its only location is now offline
  for (const std::uint64_t id : {std::uint64_t{77}, gone})
    for (const auto& c : calls_on(id))
      EXPECT_EQ(call(c.name, c.args).text, "No active and online storage locations are available for this vault.")
          << c.name << " on " << id;

  // A damaged catalogue is the catalogue's failure.
  const auto log = test::slurp(log_path());
  auto bad = log;
  bad.back() ^= 1;
  test::spit(log_path(), bad);
  EXPECT_EQ(call("get_vault_tree", {{"vaultId", v}}).text, "list locations: vdir HMAC mismatch");
  test::spit(log_path(), log);

  // With only a SLAVE of the same pad, the tree is listed and changes are refused.
  EXPECT_TRUE(call("create_vault_folder", {{"vaultId", v}, {"name", "Docs"}}).ok);
  write_key_file(key_path(), test::KeyFileSpec{.role = kRoleSlave});
  rescan();
  Json tree = reply("get_vault_tree", {{"vaultId", v}});
  ASSERT_EQ(tree.size(), 1u);
  EXPECT_EQ(tree[0]["text"], "Docs");
  EXPECT_EQ(call("create_vault_folder", {{"vaultId", v}, {"name", "More"}}).text, "no MASTER key dongle available");
}

TEST_F(VaultContextTest, PrimaryNodeFolderThatCannotBeMadeFailsFolderCreationOnly) {
  plug_key();
  const fs::path home = location("home");
  const std::uint64_t v = create_vault({home});
  const fs::path n = vault_folder(home, v) / "n";
  fs::remove_all(n);
  test::spit(n, std::vector<std::uint8_t>{1});  // a file where the folder belongs
  EXPECT_EQ(call("create_vault_folder", {{"vaultId", v}, {"name", "Docs"}}).text,
            "create primary n dir '" + n.string() + "': Not a directory");
  EXPECT_EQ(reply("get_vault_tree", {{"vaultId", v}}), Json::array());
}

TEST_F(VaultContextTest, SecondFactorIsEnforcedForEveryCommand) {
  plug_key();
  const fs::path home = location("home");
  const std::uint64_t v = create_vault({home});
  Json made = reply("create_vault_folder", {{"vaultId", v}, {"name", "Docs"}});
  const std::string docs = made.get<std::string>();
  // The second factor set up as the page does it, with a code computed from the secret.
  Json setup = reply("setup_2fa_start", {{"vaultId", v}});
  const auto secret = base32_decode(setup.at("secret_base32").get<std::string>());
  ASSERT_TRUE(secret);
  const auto code_now = [&] { return totp_code_at(*secret, static_cast<std::uint64_t>(std::time(nullptr))); };
  ASSERT_TRUE(call("setup_2fa_confirm", {{"vaultId", v}, {"code", code_now()}}).ok);

  std::vector<CommandCall> calls = {
      {"get_vault_tree", {{"vaultId", v}}},
      {"create_vault_folder", {{"vaultId", v}, {"name", "Inner"}, {"parentObjectIdHex", docs}}},
      {"rename_vault_object", {{"vaultId", v}, {"fileObjectIdHex", docs}, {"newName", "Papers"}}},
      {"apply_vault_layout_changes", {{"vaultId", v}, {"changes", {{{"file_object_id_hex", docs}}}}}},
      {"delete_vault_objects", {{"vaultId", v}, {"fileObjectIdsHex", {docs}}}},
  };
  for (const auto& c : calls)
    EXPECT_EQ(call(c.name, c.args).text, "Vault is locked (2FA required). Unlock it first.") << c.name;
  // The empty-input shortcuts come before the check; an unknown vault passes it.
  EXPECT_TRUE(call("delete_vault_objects", {{"vaultId", v}, {"fileObjectIdsHex", Json::array()}}).ok);
  EXPECT_TRUE(call("apply_vault_layout_changes", {{"vaultId", v}, {"changes", Json::array()}}).ok);
  EXPECT_EQ(call("get_vault_tree", {{"vaultId", 99}}).text,
            "No active and online storage locations are available for this vault.");
  EXPECT_TRUE(dir_node(home, v, std::stoull(docs, nullptr, 16)));  // nothing was touched

  // Another key's unlock does not count.
  KeyUid other = test::test_uid(9);
  mark_vault_unlocked(state().unlocked_vaults, other, v);
  EXPECT_FALSE(call("get_vault_tree", {{"vaultId", v}}).ok);

  const Answer unlocked = call("complete_unlock", {{"vaultId", v}, {"code", code_now()}});
  ASSERT_TRUE(unlocked.ok) << unlocked.text;
  for (const auto& c : calls) {
    Answer a = call(c.name, c.args);
    EXPECT_TRUE(a.ok) << c.name << ": " << a.text;
  }
  EXPECT_FALSE(fs::exists(node_path(vault_folder(home, v), std::stoull(docs, nullptr, 16))));
}

}  // namespace
}  // namespace qs

namespace qs {
namespace {

// An id that a deletion record covers is never drawn for a new node, though
// no node file of it is left at the primary.
TEST(NodeIdAllocation, NeverDrawsAnIdADeletionRecordCovers) {
  test::TempDir dir;
  const CoveredIds covered{0x77, 0x78};
  std::vector<std::uint64_t> draws{0x77, 0x78, 0x79};
  std::size_t at = 0;
  const IdDraw draw = [&] { return draws[at++ % draws.size()]; };
  EXPECT_EQ(alloc_node_id(dir.path(), "dir_id", covered, draw), 0x79u);
  EXPECT_EQ(at, 3u);
  draws = {0x77, 0x78};
  EXPECT_EQ(alloc_node_id(dir.path(), "file_id", covered, draw).error(), "failed to allocate unique file_id");
  at = 0;
  EXPECT_EQ(alloc_node_id(dir.path(), "file_id", {}, draw), 0x77u);
}

}  // namespace
}  // namespace qs
