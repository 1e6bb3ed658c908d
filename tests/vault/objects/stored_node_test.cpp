// The one opener of a node file of either kind: the node by its kind byte,
// or the first check that failed with what the callers word it from.
#include "vault/objects/stored_node.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/key_files.hpp"
#include "support/test_ids.hpp"

namespace qs {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Takes the bytes by value, so the caller's good node stays intact for the next case. The offset
// is not checked and must lie inside the node.
Bytes changed(Bytes b, std::size_t at, std::uint8_t value) {
  b[at] = value;
  return b;
}

TEST(StoredNode, OpensEitherKindByItsKindByte) {
  auto keys = IntegrityKeys::derive(test::known_bytes(32, 3));
  ASSERT_TRUE(keys);
  const KeyUid uid = test::uid_filled(0x42);
  const DirNode dir{7, 0x31, kRootDirId, "Docs"};
  const FileNode file{.vault_id = 7,
                      .file_id = 0x32,
                      .parent_object_id = 0x31,
                      .name = "a.txt",
                      .file_seed_start_abs = 200,
                      .blob_id = 5,
                      .data_len = 3};
  const Bytes dir_bytes = *encrypt_dir_node(**keys, uid, dir);
  const Bytes file_bytes = *encrypt_file_node(**keys, uid, file);

  auto d = open_stored_node(**keys, uid, dir_bytes);
  ASSERT_TRUE(d);
  EXPECT_EQ(std::get<DirNode>(*d), dir);
  EXPECT_EQ(node_label(*d), "DirNode");
  auto f = open_stored_node(**keys, uid, file_bytes);
  ASSERT_TRUE(f);
  EXPECT_EQ(std::get<FileNode>(*f), file);
  EXPECT_EQ(node_label(*f), "FileNode");
  // Sealing the opened node again gives the same bytes, so the seal depends on nothing but the
  // keys, the uid and the node.
  EXPECT_EQ(*seal_stored_node(**keys, uid, *f), file_bytes);

  Bytes flipped = file_bytes;
  // The header is untouched, so this one passes the checks on magic, version and kind and fails
  // only when the ciphertext is opened.
  flipped.back() ^= 1;
  // Bytes 0 to 3 are the magic, byte 4 the version and byte 5 the kind, so inputs of five bytes or
  // fewer report no kind. A wrong magic is NotNode at any of these lengths, but its text follows
  // the kind byte: six bytes with kind 1 say "DirNode too short", a full file node says "FileNode
  // magic mismatch", and kind 9 leaves the text empty. With a good magic, a missing or unknown
  // kind is reported before any opening is tried.
  struct Case {
    Bytes bytes;
    NodeFault fault;
    std::optional<std::uint8_t> kind;
    std::string text;
  } cases[] = {
      {{'O', 'N', 'O'}, NodeFault::TooShort, std::nullopt, ""},
      {{'X', 'N', 'O', 'D', 1}, NodeFault::NotNode, std::nullopt, ""},
      {{'X', 'N', 'O', 'D', 1, 1}, NodeFault::NotNode, 1, "DirNode too short"},
      {changed(file_bytes, 0, 'X'), NodeFault::NotNode, 2, "FileNode magic mismatch"},
      {changed(dir_bytes, 0, 'X'), NodeFault::NotNode, 1, "DirNode magic mismatch"},
      {{'X', 'N', 'O', 'D', 1, 9}, NodeFault::NotNode, 9, ""},
      {{'O', 'N', 'O', 'D', 1}, NodeFault::NoKind, std::nullopt, ""},
      {changed(dir_bytes, 5, 7), NodeFault::UnknownKind, 7, ""},
      {changed(dir_bytes, 4, 2), NodeFault::Unopened, 1, "unsupported DirNode version 2"},
      {flipped, NodeFault::Unopened, 2, "SIV decrypt: aes-siv open failed"},
  };
  for (const Case& c : cases) {
    auto opened = open_stored_node(**keys, uid, c.bytes);
    ASSERT_FALSE(opened) << c.text;
    EXPECT_EQ(opened.error().fault, c.fault) << c.text;
    EXPECT_EQ(opened.error().kind, c.kind) << c.text;
    EXPECT_EQ(opened.error().text, c.text);
  }
}

}  // namespace
}  // namespace qs
