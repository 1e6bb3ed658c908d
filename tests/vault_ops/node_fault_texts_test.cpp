// A node file at the primary that does not open, as renaming and a layout
// change word it: each command in its own texts.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "vault_ops/vault_ops_fixture.hpp"

namespace qs {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

class NodeFaultTexts : public test::VaultOpsTest {};

TEST_F(NodeFaultTexts, RenameAndLayoutWordTheOpenersFailure) {
  plug_key();
  const fs::path home = location("home");
  const std::uint64_t v = create_vault({home});
  const std::uint64_t id = 0xab;
  const fs::path vault = vault_folder(home, v);
  // The layout change indexes the node from a good copy under another
  // name, then reads the one at its own path.
  const Bytes good_file = *test::seal(keys(), test::test_file(v, id, kRootDirId, "f"));
  const Bytes good_dir = *test::seal(keys(), DirNode{v, id, kRootDirId, "d"});
  fs::create_directories(vault / "n" / "zz");
  test::spit(vault / "n" / "zz" / "copy.node", good_file);

  auto with = [](Bytes b, std::size_t at, std::uint8_t value) {
    b[at] = value;
    return b;
  };
  Bytes flipped = good_file;
  flipped.back() ^= 1;
  struct Case {
    Bytes bytes;
    std::string rename;
    std::string layout;
  } cases[] = {
      {{'O', 'N', 'O'}, "not a Stage 1 node object", "node '00000000000000ab' is truncated"},
      {{'O', 'N', 'O', 'D', 1}, "not a Stage 1 node object", "node '00000000000000ab' is truncated"},
      {{'X', 'N', 'O', 'D', 1, 1}, "not a Stage 1 node object", "open DirNode '00000000000000ab': DirNode too short"},
      {with(good_dir, 0, 'X'), "not a Stage 1 node object", "open DirNode '00000000000000ab': DirNode magic mismatch"},
      {with(good_dir, 5, 7), "unknown node kind", "unknown node kind 7 for id 00000000000000ab"},
      {with(with(good_dir, 0, 'X'), 5, 9), "not a Stage 1 node object", "unknown node kind 9 for id 00000000000000ab"},
      {flipped, "failed to decrypt FileNode", "open FileNode '00000000000000ab': SIV decrypt: aes-siv open failed"},
      {with(good_dir, 4, 2), "failed to decrypt DirNode",
       "open DirNode '00000000000000ab': unsupported DirNode version 2"},
  };
  for (const Case& c : cases) {
    test::spit(node_path(vault, id), c.bytes);
    EXPECT_EQ(call("rename_vault_object", {{"vaultId", v}, {"fileObjectIdHex", "ab"}, {"newName", "x"}}).text,
              c.rename);
    const Json change = {{"file_object_id_hex", "ab"}, {"parent_object_id_hex", "1"}};
    EXPECT_EQ(call("apply_vault_layout_changes", {{"vaultId", v}, {"changes", {change}}}).text, c.layout);
  }
}

}  // namespace
}  // namespace qs
