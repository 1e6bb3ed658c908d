// Two writers of one node at once: renames through the command body and
// rewrites of the same file node (as an edit session's sync does them). The
// vault's lock makes each read-modify-write whole, so neither loses the
// other's change.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "vault_ops/vault_context.hpp"
#include "vault_ops/vault_folders.hpp"
#include "vault_ops/vault_nodes.hpp"
#include "vault_ops/vault_ops_fixture.hpp"

namespace qs {
namespace {

namespace fs = std::filesystem;

class VaultLockTest : public test::VaultOpsTest {};

TEST_F(VaultLockTest, RenameAndNodeRewriteLoseNoUpdate) {
  plug_key();
  const fs::path home = location("home");
  const fs::path copy = location("copy");
  const std::uint64_t v = create_vault({home, copy});
  const std::uint64_t id = 0xabcdef;
  put_node(home, v, test::test_file(v, id, 1, "start"));
  constexpr int kRounds = 40;

  std::string rename_error;
  std::string rewrite_error;
  std::thread renamer([&] {
    for (int i = 0; i < kRounds && rename_error.empty(); ++i)
      if (auto r = rename_vault_object(state(), secrets(), v, "abcdef", "name " + std::to_string(i)); !r)
        rename_error = r.error();
  });
  std::thread rewriter([&] {
    auto ctx = open_vault_context(state(), secrets(), v, {});
    if (!ctx) {
      rewrite_error = ctx.error();
      return;
    }
    for (int i = 0; i < kRounds && rewrite_error.empty(); ++i)
      if (auto r = rewrite_file_node(
              *ctx, id, [](FileNode& n) { ++n.data_len; }, "filenode");
          !r)
        rewrite_error = r.error();
  });
  renamer.join();
  rewriter.join();
  ASSERT_EQ(rename_error, "");
  ASSERT_EQ(rewrite_error, "");

  for (const fs::path& loc : {home, copy}) {
    auto node = file_node(loc, v, id);
    ASSERT_TRUE(node) << loc;
    EXPECT_EQ(node->name, "name " + std::to_string(kRounds - 1));
    EXPECT_EQ(node->data_len, 10u + kRounds);
    EXPECT_EQ(node->blob_id, 5u);
  }
}

}  // namespace
}  // namespace qs
