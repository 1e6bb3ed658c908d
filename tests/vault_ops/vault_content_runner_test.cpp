// The vault-content commands through the real runner, on a vault with two
// locations: folders, the tree, renaming with heal, deletion, moves and the
// reader of the move records.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "commands/runner_fixture.hpp"
#include "support/test_ids.hpp"
#include "vault_ops/vault_ops_fixture.hpp"

namespace qs {
namespace {

using test::id_hex;

namespace fs = std::filesystem;
using test::err_text;
using test::InvokeJson;
using test::InvokeResult;
using test::ok_text;
using test::test_file;

// Creates one vault with a primary and a mirror through the runner. Tests then change it by
// command, or put sealed nodes straight on disk, and compare both locations by opening the nodes
// with keys_.
class VaultContentRunner : public test::RunnerTest {
 protected:
  VaultContentRunner() : RunnerTest({"usb"}) {
    fs::create_directories(volume("usb"));
    key_ = test::write_key_file(volume("usb") / ".USBKEY01.dat", {});
    keys_ = *IntegrityKeys::derive(key_.tail());
    EXPECT_TRUE(call("dongle_scan_now").ok);
    a_ = location("primary");
    b_ = location("mirror");
    InvokeJson locs = InvokeJson::array();
    // The order matters: a_ comes first and is the primary in the tests below, b_ the mirror.
    for (const fs::path& l : {a_, b_})
      locs.push_back({{"kind", 0}, {"locator", l.string()}, {"display_name", "x"}, {"active", true}});
    InvokeResult r = call("create_vault_cmd", {{"req", {{"name", "v"}, {"locations", locs}}}});
    EXPECT_TRUE(r.ok) << err_text(r);
    // After a failed create the id stays 0, since a constructor cannot use ASSERT to stop the
    // test.
    v_ = r.ok ? (*r.ok)["vault_id"].get<std::uint64_t>() : 0;
  }

  // Gives the new id as the hex text the command answered, or an empty text on failure. Without a
  // parent the key is left out, not sent as null.
  std::string folder(const std::string& name, std::optional<std::uint64_t> parent = std::nullopt) {
    InvokeJson args = {{"vaultId", v_}, {"name", name}};
    if (parent) args["parentObjectIdHex"] = id_hex(*parent);
    InvokeResult r = call("create_vault_folder", args);
    EXPECT_TRUE(r.ok) << err_text(r);
    return r.ok ? r.ok->get<std::string>() : "";
  }
  std::uint64_t folder_id(const std::string& name, std::optional<std::uint64_t> parent = std::nullopt) {
    // An empty text from a failed create makes stoull throw, which ends the test there.
    return std::stoull(folder(name, parent), nullptr, 16);
  }
  // Writes the node to both locations without going through a command, so tests can set up states
  // such as a missing parent or a node of another vault.
  template <class Node>
  void put_both(const Node& n) {
    test::seal_into(*keys_, a_, v_, n);
    test::seal_into(*keys_, b_, v_, n);
  }
  std::optional<DirNode> dir_at(const fs::path& loc, std::uint64_t id) {
    return test::read_dir_node(*keys_, loc, v_, id);
  }
  // Looks for the file only: a node that does not open still counts as there.
  bool node_at(const fs::path& loc, std::uint64_t id) { return fs::exists(node_path(vault_folder(loc, v_), id)); }
  // The tree as "name<-parent name" lines, "#" for the top level.
  std::vector<std::string> tree_lines() {
    InvokeResult r = call("get_vault_tree", {{"vaultId", v_}});
    EXPECT_TRUE(r.ok) << err_text(r);
    std::vector<std::string> out;
    if (!r.ok) return out;
    std::map<std::string, std::string> names;
    // The names are gathered before the lines are made, because a child may be listed before its
    // parent. The "#" of the top level is no node id, so it is printed as it is.
    for (const auto& n : *r.ok) names[n["id"].get<std::string>()] = n["text"].get<std::string>();
    for (const auto& n : *r.ok) {
      const std::string parent = n["parent"].get<std::string>();
      out.push_back(n["text"].get<std::string>() + "<-" + (names.contains(parent) ? names[parent] : parent));
    }
    return out;
  }
  InvokeResult move(const InvokeJson& changes) {
    return call("apply_vault_layout_changes", {{"vaultId", v_}, {"changes", changes}});
  }

  test::TestKeyFile key_;
  std::unique_ptr<IntegrityKeys> keys_;
  fs::path a_, b_;
  std::uint64_t v_ = 0;
};

TEST_F(VaultContentRunner, FoldersAreWrittenToEveryLocation) {
  // The name is sent with white space around it and must be stored without.
  const std::string docs = folder("  Docs \t");
  ASSERT_EQ(docs.size(), 16u);
  EXPECT_EQ(docs.find_first_not_of("0123456789abcdef"), std::string::npos) << docs;
  const std::uint64_t docs_id = std::stoull(docs, nullptr, 16);
  // The two copies must agree byte for byte, not merely open to the same node.
  EXPECT_EQ(test::node_bytes(a_, v_, docs_id), test::node_bytes(b_, v_, docs_id));
  auto node = dir_at(a_, docs_id);
  ASSERT_TRUE(node);
  EXPECT_EQ(*node, (DirNode{v_, docs_id, 1, "Docs"}));

  // The parent: the hex key wins over the number, even when it is malformed; 0 and 1 are the root.
  const std::uint64_t inner = folder_id("Inner", docs_id);
  EXPECT_EQ(dir_at(b_, inner)->parent_object_id, docs_id);
  // The parent can also be given as a number, under another key.
  InvokeResult r = call("create_vault_folder", {{"vaultId", v_}, {"name", "N"}, {"parentFileObjectId", docs_id}});
  EXPECT_EQ(dir_at(a_, std::stoull(r.ok->get<std::string>(), nullptr, 16))->parent_object_id, docs_id);
  r = call("create_vault_folder",
           {{"vaultId", v_}, {"name", "N"}, {"parentFileObjectId", docs_id}, {"parentObjectIdHex", "zz"}});
  EXPECT_EQ(err_text(r), "invalid parent_object_id_hex 'zz': invalid digit found in string");
  r = call("create_vault_folder", {{"vaultId", v_}, {"name", "N"}, {"parentObjectIdHex", "0"}});
  // A parent of 0 is stored as kRootDirId, so the node on disk names the root in one way.
  EXPECT_EQ(dir_at(a_, std::stoull(r.ok->get<std::string>(), nullptr, 16))->parent_object_id, kRootDirId);

  // A file at 0x77 lets the next table tell a parent that is no folder from one that does not
  // exist.
  put_both(test_file(v_, 0x77, docs_id, "report.pdf"));
  // Ids in the errors are written out to 16 lower-case digits, whatever the input looked like:
  // 0x00DEAD comes back as 000000000000dead.
  const std::vector<std::pair<InvokeJson, std::string>> refused = {
      {{{"vaultId", v_}, {"name", " \u3000 "}}, "folder name must not be empty"},
      {{{"vaultId", v_}, {"name", "N"}, {"parentObjectIdHex", "77"}},
       "parent folder is not a valid DirNode: 0000000000000077"},
      {{{"vaultId", v_}, {"name", "N"}, {"parentObjectIdHex", "0x00DEAD"}},
       "parent folder not found: 000000000000dead"},
      {{{"name", "N"}}, "missing parameter: vaultId"},
  };
  for (const auto& [args, text] : refused) EXPECT_EQ(err_text(call("create_vault_folder", args)), text) << args;
  // A missing name is worded differently from the missing vaultId in the table above.
  EXPECT_EQ(err_text(call("create_vault_folder", {{"vaultId", v_}})),
            "command create_vault_folder missing required key name");

  // A name of 300 bytes keeps its first 240, cut before a split character.
  const std::string long_name = std::string(239, 'a') + "\u00e9" + std::string(59, 'b');
  // The accented letter takes bytes 240 and 241, so a cut at 240 would split it. The whole letter
  // goes and 239 bytes remain.
  const std::uint64_t cut = folder_id(long_name);
  EXPECT_EQ(dir_at(a_, cut)->name, std::string(239, 'a'));

  // A mirror that cannot be written leaves the command successful.
  fs::remove_all(vault_folder(b_, v_) / "n");
  // A plain file where the node folder should be makes writes below it fail, and does so even when
  // the tests run with rights that ignore permission bits.
  test::spit(vault_folder(b_, v_) / "n", std::vector<std::uint8_t>{0});
  const std::uint64_t alone = folder_id("Alone");
  EXPECT_TRUE(dir_at(a_, alone));
  EXPECT_FALSE(node_at(b_, alone));
}

TEST_F(VaultContentRunner, TreeIsSortedAndHoldsThisVaultOnly) {
  // An empty vault gives an empty list, not an error, and the root itself is not listed.
  EXPECT_EQ(ok_text(call("get_vault_tree", {{"vaultId", v_}})), "[]");
  for (const char* name : {"cherry", "Banana", "apple"}) folder(name);
  const std::uint64_t top = folder_id("\u00c9crire");
  put_both(test_file(v_, 0x30, top, "b.txt"));
  put_both(test_file(v_, 0x20, top, "B.TXT"));
  put_both(test_file(v_, 0x40, top, "\u00e9clair"));
  put_both(test_file(v_, 0x41, top, "\u00c9crire.txt"));  // after "\u00e9clair" only when lower-cased properly
  put_both(test_file(v_, 0x50, 0xdead, "orphan"));        // its folder is gone: shown at the top
  put_both(test_file(v_, 0x60, 0, "at top"));             // parent 0
  put_both(DirNode{v_, 0x70, 0x70, "own parent"});        // its own parent
  put_both(DirNode{v_ + 1, 0x80, 1, "other vault"});      // sealed for another vault
  // Starts like a node but has an unknown kind. It must be left out without failing the whole
  // tree.
  test::spit(node_path(vault_folder(a_, v_), 0x90), std::vector<std::uint8_t>{'O', 'N', 'O', 'D', 1, 9});
  // Eleven lines: the node of the other vault and the unreadable one are missing. The five folders
  // come first. B.TXT stands before b.txt because the lower-cased names are equal and 0x20 is
  // below 0x30.
  EXPECT_EQ(tree_lines(),
            (std::vector<std::string>{"apple<-#", "Banana<-#", "cherry<-#", "own parent<-#", "\u00c9crire<-#",
                                      "at top<-#", "B.TXT<-\u00c9crire", "b.txt<-\u00c9crire", "orphan<-#",
                                      "\u00e9clair<-\u00c9crire", "\u00c9crire.txt<-\u00c9crire"}));

  // One entry whole, fields in their order.
  InvokeResult r = call("get_vault_tree", {{"vaultId", v_}});
  ASSERT_TRUE(r.ok);
  // Entry 6 is B.TXT: five folders take 0 to 4 and "at top" takes 5. Its id 0x20 appears as 32 in
  // the data.
  const InvokeJson& file = (*r.ok)[6];
  const std::string oc_path = node_path(vault_folder(a_, v_), 0x20).string();
  EXPECT_EQ(file.dump(), R"({"id":"v)" + id_hex(v_) + R"(-o0000000000000020","parent":"v)" + id_hex(v_) + "-o" +
                             id_hex(top) + R"(","text":"B.TXT","icon":"jstree-file","data":{"vault_id":)" +
                             std::to_string(v_) + R"(,"file_object_id":32,"parent_object_id":)" + std::to_string(top) +
                             R"(,"object_type":0,"data_len":10,"last_encrypted_unix":1700000000,"start_offset":200,)"
                             R"("oc_path":)" +
                             test::quoted(oc_path) + "}}");
  EXPECT_EQ((*r.ok)[0]["icon"], "jstree-folder");
  EXPECT_EQ((*r.ok)[0]["data"]["object_type"], 1);

  // The primary alone is read: a node only the mirror has is not listed.
  test::seal_into(*keys_, b_, v_, test_file(v_, 0xa0, 1, "mirror only"));
  // Still the eleven from before, although the mirror now holds one more.
  EXPECT_EQ(tree_lines().size(), 11u);
}

TEST_F(VaultContentRunner, RenameHealsThePrimaryFromAMirrorThatOpens) {
  const std::uint64_t docs = folder_id("Docs");
  // With the primary's copy gone, the rename has to fetch the node from the mirror before it can
  // change it.
  fs::remove(node_path(vault_folder(a_, v_), docs));
  EXPECT_EQ(ok_text(call("rename_vault_object",
                         {{"vaultId", v_}, {"fileObjectIdHex", id_hex(docs)}, {"newName", " Papers "}})),
            "null");
  // The primary has its node back and both locations carry the new name, trimmed.
  for (const fs::path& loc : {a_, b_}) EXPECT_EQ(dir_at(loc, docs)->name, "Papers") << loc;
  put_both(test_file(v_, 0x44, docs, "a.txt"));
  EXPECT_EQ(ok_text(call("rename_vault_object", {{"vaultId", v_}, {"fileObjectIdHex", "44"}, {"newName", "b.txt"}})),
            "null");
  auto file = test::read_file_node(*keys_, b_, v_, 0x44);
  // The whole node is compared, so the rename may change nothing but the name.
  EXPECT_EQ(*file, test_file(v_, 0x44, docs, "b.txt"));

  // A mirror copy that does not open, or that is another node, heals nothing.
  test::spit(node_path(vault_folder(b_, v_), 0x55), std::vector<std::uint8_t>(354, 'x'));
  // This copy opens, but the id sealed inside is that of docs and not 0x56. Healing from it would
  // put a second docs node under the wrong name.
  fs::copy_file(node_path(vault_folder(b_, v_), docs), node_path(vault_folder(b_, v_), 0x56));
  // Ids 55 and 56 exist in the mirror alone, and both are reported as not found, just like an id
  // that is nowhere. The root is refused by its id, with 0x1 read as 1.
  const std::vector<std::pair<InvokeJson, std::string>> refused = {
      {{{"vaultId", v_}, {"fileObjectIdHex", "55"}, {"newName", "x"}}, "object not found: 0000000000000055"},
      {{{"vaultId", v_}, {"fileObjectIdHex", "56"}, {"newName", "x"}}, "object not found: 0000000000000056"},
      {{{"vaultId", v_}, {"fileObjectIdHex", "0x1"}, {"newName", "x"}}, "cannot rename root folder"},
      {{{"vaultId", v_}, {"fileObjectIdHex", "44"}, {"newName", "  "}}, "new name must not be empty"},
      {{{"vaultId", v_}, {"fileObjectIdHex", "g"}, {"newName", "x"}},
       "invalid file_object_id_hex 'g': invalid digit found in string"},
  };
  for (const auto& [args, text] : refused) EXPECT_EQ(err_text(call("rename_vault_object", args)), text) << args;
  // The refused renames must not have copied the bad mirror files to the primary either.
  EXPECT_FALSE(node_at(a_, 0x55));
  EXPECT_FALSE(node_at(a_, 0x56));
  // A node sealed for another vault is refused after it opened.
  put_both(DirNode{v_ + 1, 0x57, 1, "foreign"});
  // The vault id inside the node is compared with the one asked for, so a node under the right
  // path and key is still not enough.
  EXPECT_EQ(err_text(call("rename_vault_object", {{"vaultId", v_}, {"fileObjectIdHex", "57"}, {"newName", "x"}})),
            "node belongs to a different vault");
}

TEST_F(VaultContentRunner, DeleteRemovesSubtreesEverywhereOrNothing) {
  const std::uint64_t top = folder_id("Top");
  const std::uint64_t mid = folder_id("Mid", top);
  const std::uint64_t keep = folder_id("Keep");
  // The first two hex digits, 12, name the subfolder that holds this file's node and blobs, which
  // the checks at the end look for.
  const std::uint64_t file_id = 0x1234567890abcdef;
  put_both(test_file(v_, file_id, mid, "deep.txt"));
  for (const fs::path& loc : {a_, b_}) {
    fs::create_directories(blob_dir(vault_folder(loc, v_), file_id));
    test::spit(blob_path(vault_folder(loc, v_), file_id, 5), std::vector<std::uint8_t>{1});
    test::spit(blob_path(vault_folder(loc, v_), file_id, 6), std::vector<std::uint8_t>{2});  // an older version
  }

  InvokeResult r = call("delete_vault_objects", {{"vaultId", v_}, {"fileObjectIdsHex", {id_hex(top), "0xbeef"}}});
  // One unknown id refuses the whole list. Top comes first in it and is still there afterwards, so
  // the ids are checked before anything is removed.
  EXPECT_EQ(err_text(r), "unknown object id 000000000000beef in delete_vault_objects");
  EXPECT_TRUE(node_at(a_, top) && node_at(b_, file_id));
  // Leaving the list out counts as an empty list and succeeds.
  EXPECT_EQ(ok_text(call("delete_vault_objects", {{"vaultId", v_}})), "null");

  // A folder and a file inside it: each is taken once.
  r = call("delete_vault_objects", {{"vaultId", v_}, {"fileObjectIdsHex", {id_hex(top), id_hex(file_id)}}});
  EXPECT_EQ(ok_text(r), "null");
  for (const fs::path& loc : {a_, b_}) {
    const fs::path vault = vault_folder(loc, v_);
    // Mid was not named in the request: it goes because it lies below Top. The file was both named
    // and below Top, and must not fail as already gone.
    for (std::uint64_t id : {top, mid, file_id}) EXPECT_FALSE(node_at(loc, id)) << loc << " " << id_hex(id);
    EXPECT_TRUE(node_at(loc, keep));
    // The blobs of both versions are gone and so is the subfolder they emptied, while the "o"
    // folder itself stays.
    EXPECT_FALSE(fs::exists(vault / "o" / "12")) << loc;
    EXPECT_FALSE(fs::exists(vault / "n" / "12")) << loc;
    EXPECT_TRUE(fs::is_directory(vault / "o"));
  }
  EXPECT_EQ(tree_lines(), std::vector<std::string>{"Keep<-#"});
}

TEST_F(VaultContentRunner, MovesAreCheckedWholeThenApplied) {
  const std::uint64_t a = folder_id("A");
  const std::uint64_t b = folder_id("B", a);
  const std::uint64_t c = folder_id("C");
  put_both(test_file(v_, 0x99, c, "f"));
  // Kept to show later that the refused moves did not even rewrite the node.
  const auto before = test::node_bytes(a_, v_, a);

  // The checks look at the layout as it would be after the whole list. B into C and C into B are
  // harmless one by one but form a loop together. Where a list starts with a valid change, such as
  // C to the root before the unknown id abc, the error must still refuse the list as a whole.
  const std::vector<std::pair<InvokeJson, std::string>> refused = {
      {{{{"file_object_id_hex", id_hex(a)}, {"parent_object_id_hex", id_hex(b)}}},
       "cycle detected in layout involving dir "},
      {{{{"file_object_id_hex", id_hex(b)}, {"parent_object_id_hex", id_hex(c)}},
        {{"file_object_id_hex", id_hex(c)}, {"parent_object_id_hex", id_hex(b)}}},
       "cycle detected in layout involving dir "},
      {{{{"file_object_id_hex", id_hex(c)}, {"parent_object_id_hex", "99"}}},
       "parent 0000000000000099 is not a folder"},
      {{{{"file_object_id_hex", id_hex(c)}}, {{"file_object_id_hex", "abc"}}},
       "unknown object id 0000000000000abc in layout changes"},
      {{{{"file_object_id_hex", id_hex(c)}, {"parent_object_id_hex", "abc"}}},
       "unknown parent id 0000000000000abc in layout changes"},
      {{{{"file_object_id_hex", "1"}, {"parent_object_id_hex", id_hex(c)}}}, "cannot move root folder"},
      {{{{"file_object_id_hex", "0"}}}, "file_object_id must not be 0"},
      {{{{"file_object_id_hex", id_hex(c)}, {"parent_object_id_hex", id_hex(c)}}},
       "parent_object_id must not be equal to file_object_id"},
      {{{{"file_object_id_hex", id_hex(c)}, {"parent_object_id_hex", "x"}}},
       "invalid parent_object_id_hex 'x': invalid digit found in string"},
  };
  for (const auto& [changes, text] : refused) {
    const std::string got = err_text(move(changes));
    // Compared up to the length of the expected text, as the cycle message goes on with the id of
    // a folder.
    EXPECT_EQ(got.substr(0, text.size()), text) << changes;
  }
  EXPECT_EQ(test::node_bytes(a_, v_, a), before);
  EXPECT_EQ(dir_at(b_, c)->parent_object_id, kRootDirId);

  // B out of A to the root, then A into B: the final parents have no loop.
  EXPECT_EQ(ok_text(move({{{"file_object_id_hex", id_hex(b)}, {"parent_object_id_hex", nullptr}},
                          {{"file_object_id_hex", id_hex(a)}, {"parent_object_id_hex", id_hex(b)}},
                          {{"file_object_id_hex", "99"}, {"parent_object_id_hex", " "}},
                          {{"file_object_id_hex", id_hex(c)}, {"parent_object_id_hex", id_hex(a)}},
                          {{"file_object_id_hex", id_hex(c)}, {"parent_object_id_hex", "0"}}})),
            "null");
  for (const fs::path& loc : {a_, b_}) {
    EXPECT_EQ(dir_at(loc, b)->parent_object_id, kRootDirId);
    EXPECT_EQ(dir_at(loc, a)->parent_object_id, b);
    EXPECT_EQ(dir_at(loc, c)->parent_object_id, kRootDirId);
    // Files move by the same command as folders, in both locations.
    EXPECT_EQ(test::read_file_node(*keys_, loc, v_, 0x99)->parent_object_id, kRootDirId);
  }
  EXPECT_EQ(test::read_file_node(*keys_, a_, v_, 0x99)->name, "f");
  // An empty list of changes succeeds and has nothing to do.
  EXPECT_EQ(ok_text(move(InvokeJson::array())), "null");
}

TEST_F(VaultContentRunner, MoveRecordsReadLikeTheirDescription) {
  const std::string prefix = "invalid args `changes` for command `apply_vault_layout_changes`: ";
  // The rows fix how a change may be written: as an object, or as an array of exactly two values.
  // The two rows that end in "unknown object id" passed the reader and failed later, which shows
  // that a null parent and an extra field are accepted. A null in place of the list is an error,
  // not an empty list.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {R"({"x":1})", prefix + "invalid type: map, expected a sequence"},
      {R"(["ab"])", prefix + "invalid type: string \"ab\", expected struct VaultLayoutChangeDto"},
      {R"([{"parent_object_id_hex":"1"}])", prefix + "missing field `file_object_id_hex`"},
      {R"([{"file_object_id_hex":"ab","parent_object_id_hex":5}])",
       prefix + "invalid type: integer `5`, expected a string"},
      {R"([{"file_object_id_hex":7}])", prefix + "invalid type: integer `7`, expected a string"},
      {R"([["ab"]])", prefix + "invalid length 1, expected struct VaultLayoutChangeDto with 2 elements"},
      {R"([["ab",null,"x"]])", prefix + "invalid length 3, expected fewer elements in array"},
      {R"([["ab",null]])", "unknown object id 00000000000000ab in layout changes"},
      {R"([{"file_object_id_hex":"ab","extra":true}])", "unknown object id 00000000000000ab in layout changes"},
      {"null", prefix + "invalid type: null, expected a sequence"},
  };
  for (const auto& [changes, text] : rows) {
    // The arguments are sent as raw text, so each malformed shape reaches the reader just as the
    // row spells it.
    InvokeResult r = call_text("apply_vault_layout_changes",
                               R"({"vaultId":)" + std::to_string(v_) + R"(,"changes":)" + changes + "}");
    EXPECT_EQ(err_text(r), text) << changes;
  }
}

}  // namespace
}  // namespace qs
