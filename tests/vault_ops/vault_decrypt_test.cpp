// decrypt_vault_objects on the current store, through the runner on a vault
// with two locations: which files a selection
// places where, the entries of ids and files that fail, the output names
// (the sanitiser, the clash names, never a file replaced), the checks and
// texts before the workers, and the drive rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "commands/runner_fixture.hpp"
#include "vault/objects/stage1_blob.hpp"
#include "vault_ops/import_test_support.hpp"
#include "vault_ops/vault_ops_fixture.hpp"

namespace qs {
namespace {

namespace fs = std::filesystem;
using test::err_text;
using test::files_under;
using test::InvokeJson;
using test::InvokeResult;
using test::random_bytes;
using test::slurp;
using test::spit;

// Tests build the store by hand: the helpers seal nodes, and for files a blob as well, straight
// into a location, then the command runs through the runner and is judged by its JSON entries and
// by the files found below dest. put_file and put_folder write to location a alone, so whatever
// turns up at the second location was carried there by a command.
class VaultDecrypt : public test::VaultRunner {
 protected:
  // Copied while the fixture is constructed, after the base class's constructor, so a_ and v_ must
  // already be set by then; a later change to them would not reach these copies.
  fs::path a = a_;
  std::uint64_t vault = v_;
  fs::path dest = dir_ / "dest";

  // A file with its blob at the primary, sealed as an import seals it; the
  // blob's head may name another vault or file.
  std::vector<std::uint8_t> put_file(std::uint64_t id, std::uint64_t parent, const std::string& name,
                                     std::size_t size = 100, std::optional<BlobHead> head_as = std::nullopt) {
    const std::vector<std::uint8_t> plain = random_bytes(size);
    FileNode node = test::test_file(vault, id, parent, name);
    // Spreads the seeds over the pad by id: 0x21 is 33, so its seed starts at 161. The node
    // records the offset, and the key below is derived from the same stretch.
    node.file_seed_start_abs = 128 + id % 4000;
    // Tests work out blob paths from this rule: the blob of file 0xb0 is 0x1b0.
    node.blob_id = id + 0x100;
    node.data_len = size;
    test::seal_into(*keys_, a, vault, node);
    const auto seed = std::span(key_.logical).subspan(node.file_seed_start_abs, kFileSeedLen);
    // The key comes from the real vault and id even when head_as names others. Such a blob is
    // sealed with the right key, so what the command has to notice is the head that does not
    // belong to the file.
    auto key = derive_file_payload_key(seed, test::test_uid(), vault, id);
    BlobHead head = head_as.value_or(BlobHead{vault, id, node.blob_id, size, random_blob_nonce()});
    // Set even when head_as is given, so the zeros that tests pass in these two places have no
    // effect and only the vault, file id and nonce of head_as survive.
    head.blob_id = node.blob_id;
    head.payload_len = size;
    auto blob = encrypt_blob(key->span(), test::test_uid(), head, plain);
    const fs::path path = blob_path(vault_folder(a, vault), id, node.blob_id);
    fs::create_directories(path.parent_path());
    spit(path, *blob);
    return plain;
  }
  // Parent 1 puts the folder at the top level. The parent is not checked here, which lets a test
  // make orphans and loops.
  void put_folder(std::uint64_t id, std::uint64_t parent, const std::string& name) {
    test::seal_into(*keys_, a, vault, DirNode{vault, id, parent, name});
  }
  // Seals a node exactly as the caller filled it in, at a location of choice and without a blob,
  // for nodes that put_file would not produce.
  template <class Node>
  void put_node(const fs::path& loc, std::uint64_t v, const Node& n) {
    test::seal_into(*keys_, loc, v, n);
  }

  // Expects the command as a whole to succeed; a file that fails still shows up as an entry with
  // ok false. If the command itself fails, a null value comes back, whose size is 0, so the
  // caller's ASSERT on the size ends the test.
  InvokeJson decrypted(const std::vector<std::string>& ids) {
    InvokeResult r = decrypt(ids, dest);
    EXPECT_TRUE(r.ok) << err_text(r);
    return r.ok.value_or(InvokeJson());
  }
  // Takes the raw arguments so that a test can leave one out, which decrypted() cannot do.
  std::string refused(const InvokeJson& args) { return err_text(call("decrypt_vault_objects", args)); }
  // The expected lists are compared in order, by path with capitals before small letters:
  // "Docs/Inner/b.txt" stands before "Docs/a.txt".
  std::vector<std::string> written() {
    std::vector<std::string> out;
    for (const auto& p : files_under(dest)) out.push_back(p.string());
    return out;
  }
};

TEST_F(VaultDecrypt, ASelectionPlacesEachFileOnce) {
  put_folder(0x10, 1, "Photos");
  put_folder(0x20, 0x10, "2024");
  const auto a_jpg = put_file(0x21, 0x20, "a.jpg");
  const auto b_txt = put_file(0x30, 1, "b.txt");
  put_folder(0x40, 1, "Empty");

  // A chosen folder keeps its own name below the destination, while a file chosen directly lands
  // right in it. Entries are per file: two here, none for the folders.
  InvokeJson r = decrypted({"10", "30"});
  ASSERT_EQ(r.size(), 2u) << r.dump();
  for (const auto& e : r) EXPECT_TRUE(e["ok"].get<bool>()) << e.dump();
  EXPECT_EQ(written(), (std::vector<std::string>{"Photos/2024/a.jpg", "b.txt"}));
  EXPECT_EQ(slurp(dest / "Photos/2024/a.jpg"), a_jpg);
  EXPECT_EQ(slurp(dest / "b.txt"), b_txt);

  // Chosen directly and through its folder: once, inside the folder's tree;
  // two nested folders: under the first chosen; an empty folder: nothing.
  fs::remove_all(dest);
  // The file is named before its folder and still lands in the folder's tree, so the order of the
  // ids does not decide this case. The 0x prefix is accepted.
  r = decrypted({"21", "0x10"});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(written(), (std::vector<std::string>{"Photos/2024/a.jpg"}));
  // Cleared between runs, or the file of the last run would hold its name and also show up in
  // written().
  fs::remove_all(dest);
  // Here the order does count: 20 comes before the 10 that contains it, so 2024 becomes the top
  // folder and Photos has no file left to place.
  r = decrypted({"20", "10", "40"});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(written(), (std::vector<std::string>{"2024/a.jpg"}));
  EXPECT_FALSE(fs::exists(dest / "Empty"));
}

TEST_F(VaultDecrypt, EntriesForIdsAndFilesThatFail) {
  put_file(0xab, 1, "ab.txt");
  put_file(0xb0, 1, "gone.txt");
  // The node stays and only the blob is gone, so the file is found in the index and fails later,
  // when its blob is opened.
  fs::remove_all(blob_dir(vault_folder(a, vault), 0xb0));
  // The head names file 0xc1 while the blob lies in the place of 0xc0; the next one names another
  // vault with the right file id.
  put_file(0xc0, 1, "moved.txt", 50, BlobHead{vault, 0xc1, 0, 0, random_blob_nonce()});
  put_file(0xd0, 1, "foreign.txt", 50, BlobHead{vault + 1, 0xd0, 0, 0, random_blob_nonce()});
  // No blob is written for this node, yet the expected message is about the content kind and not
  // about a missing blob, so the kind has to be checked first.
  FileNode odd = test::test_file(vault, 0xe0, 1, "odd");
  odd.content_kind = 2;
  put_node(a, vault, odd);
  put_file(0xf0, 1, "tampered.txt", 60);
  {
    const fs::path p = blob_path(vault_folder(a, vault), 0xf0, 0x1f0);
    auto bytes = slurp(p);
    // One flipped bit must come out as a failed decryption. The offset has to stay clear of the
    // head fields that are compared beforehand, or the message would be a prefix mismatch.
    bytes[70] ^= 1;
    spit(p, bytes);
  }

  // Eleven inputs give eight entries: the first three spell the same id 0xab and count once, and
  // the blank one is dropped. "0XAB" is refused because only the small x is taken as a prefix.
  InvokeJson r = decrypted({"00000000000000ab", " 0xAB ", "+ab", "0XAB", "  ", "ff", "b0", "c0", "d0", "e0", "f0"});
  std::vector<std::string> lines;
  // Flattens each entry to "id name message", with "ok" for a null message. An id that cannot be
  // parsed has its raw text in both of the first two places.
  for (const auto& e : r)
    lines.push_back(e["file_object_id_hex"].get<std::string>() + " " + e["display_name"].get<std::string>() + " " +
                    (e["message"].is_null() ? "ok" : e["message"].get<std::string>()));
  const std::string missing_blob = blob_path(vault_folder(a, vault), 0xb0, 0x1b0).string();
  // Ids that lead to no file come before the files' own entries, although 0xab was given first.
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "0XAB 0XAB invalid file_object_id_hex '0XAB': invalid digit found in string",
                test::hex_id(0xff) + " " + test::hex_id(0xff) + " Object not found in vault index",
                test::hex_id(0xab) + " ab.txt ok",
                test::hex_id(0xb0) + " gone.txt Missing blob object '" + missing_blob + "': No such file or directory",
                test::hex_id(0xc0) + " moved.txt Blob prefix mismatch",
                test::hex_id(0xd0) + " foreign.txt Blob prefix mismatch",
                test::hex_id(0xe0) + " odd Unsupported Stage 1 content kind",
                test::hex_id(0xf0) +
                    " tampered.txt blob decrypt failed: blob decrypt failed (wrong key/nonce/aad or tampered)",
            }));
  // Compared as text, so the order of the keys counts too; it is not alphabetical, and the JSON
  // type has to keep the order of insertion.
  EXPECT_EQ(r[1].dump(), R"({"file_object_id_hex":")" + test::hex_id(0xff) + R"(","display_name":")" +
                             test::hex_id(0xff) +
                             R"(","ok":false,"message":"Object not found in vault index","output_path":null})");
  // Only the good file is there; nothing of the others, not even a temporary.
  EXPECT_EQ(written(), (std::vector<std::string>{"ab.txt"}));

  EXPECT_EQ(refused({{"vaultId", vault}, {"fileObjectIdsHex", InvokeJson::array()}, {"destPath", dest.string()}}),
            "no fileObjectIdsHex provided");
  EXPECT_EQ(refused({{"vaultId", vault}, {"fileObjectIdsHex", {"1"}}}), "missing parameter: destPath");
  // A blank destination would be the working folder: not given either.
  for (const char* blank : {"", "   ", "\t\n", "\u3000 \u00a0"})
    EXPECT_EQ(refused({{"vaultId", vault}, {"fileObjectIdsHex", {"ab"}}, {"destPath", blank}}),
              "missing parameter: destPath")
        << '"' << blank << '"';
  EXPECT_EQ(refused({{"fileObjectIdsHex", {"1"}}, {"destPath", dest.string()}}), "missing parameter: vaultId");
}

TEST_F(VaultDecrypt, NamesAreSanitisedAndNeverTakeAnExistingFile) {
  // The length is passed because a plain literal would end at the NUL: 3 + 1 + 8 = 12 characters.
  const std::string nul_name("nul\0name.txt", 12);
  put_folder(0x10, 1, "...");
  put_folder(0x11, 0x10, "  ");
  put_file(0x21, 0x11, "a/b\\c");
  put_file(0x22, 0x11, "...");
  put_file(0x23, 0x11, " \t ");
  put_file(0x24, 0x11, nul_name);
  put_file(0x25, 0x11, "tab\tand\x7f.txt");
  InvokeJson r = decrypted({"10"});
  ASSERT_EQ(r.size(), 5u);
  // When nothing usable is left of a name, the chosen folder becomes "folder", while the folder
  // and files below it take their own ids. Slash, backslash, NUL, tab and 0x7f each become one
  // underscore.
  const std::string inner = "folder/" + test::hex_id(0x11) + "/";
  EXPECT_EQ(written(), (std::vector<std::string>{inner + test::hex_id(0x22), inner + test::hex_id(0x23),
                                                 inner + "a_b_c", inner + "nul_name.txt", inner + "tab_and_.txt"}));

  // report.pdf and report (1).pdf to report (99).pdf are there: the new one
  // takes report-XXXXXXXX, and none of them changes.
  fs::remove_all(dest);
  fs::create_directories(dest);
  const auto report = put_file(0x30, 1, "report.pdf");
  std::map<std::string, std::vector<std::uint8_t>> before;
  for (int n = 0; n <= 99; ++n) {
    const std::string name = n == 0 ? "report.pdf" : fmt::format("report ({}).pdf", n);
    // Each of the hundred files holds its own number as its single byte, so an overwritten or
    // swapped one would show in the comparison below.
    before[name] = {static_cast<std::uint8_t>(n)};
    spit(dest / name, before[name]);
  }
  fs::create_symlink(dest / "nowhere", dest / "x.txt");  // a dangling link holds its name too
  put_file(0x31, 1, "x.txt");
  r = decrypted({"30", "31"});
  ASSERT_EQ(r.size(), 2u);
  const std::string out = r[0]["output_path"].get<std::string>();
  const std::string fallback = fs::path(out).filename().string();
  // "report-" has 7 characters and the random part 8 hex digits, which makes 15: this last-resort
  // name carries no ".pdf".
  ASSERT_EQ(fallback.size(), 15u) << out;
  EXPECT_EQ(fallback.substr(0, 7), "report-");
  EXPECT_EQ(fallback.find_first_not_of("0123456789abcdef", 7), std::string::npos);
  EXPECT_EQ(r[0]["display_name"], "report.pdf");
  EXPECT_EQ(slurp(out), report);
  for (const auto& [name, bytes] : before) EXPECT_EQ(slurp(dest / name), bytes) << name;
  // A check that follows links would call x.txt free, since its target does not exist, and writing
  // to it would then create "nowhere". The name has to be tested without following the link.
  EXPECT_EQ(r[1]["output_path"], (dest / "x (1).txt").string());
  EXPECT_TRUE(fs::is_symlink(dest / "x.txt"));
  EXPECT_FALSE(fs::exists(dest / "nowhere"));
}

// A link below the destination is a name taken, as a file there would be:
// the folder goes beside it, and nothing reaches where the link points.
TEST_F(VaultDecrypt, AFolderBelowTheDestinationIsNeverEnteredThroughALink) {
  put_folder(0x10, 1, "Docs");
  put_folder(0x11, 0x10, "Inner");
  const auto a_txt = put_file(0x21, 0x10, "a.txt");
  const auto b_txt = put_file(0x22, 0x11, "b.txt");
  const fs::path elsewhere = dir_ / "elsewhere";
  fs::create_directories(elsewhere);
  struct Case {
    fs::path link;  // below the destination, to the other folder
    std::string docs, inner;
  };
  // In the first case the link holds the chosen folder's name, in the second that of the folder
  // inside it. The second also shows that a real "Docs" already at the destination is used as it
  // is, without a number.
  for (const Case& c : {Case{"Docs", "Docs (1)", "Inner"}, Case{"Docs/Inner", "Docs", "Inner (1)"}}) {
    // remove_all deletes the link of the previous round and not what it points to, so "elsewhere"
    // is still there for the next one.
    fs::remove_all(dest);
    fs::create_directories((dest / c.link).parent_path());
    fs::create_directory_symlink(elsewhere, dest / c.link);
    InvokeJson r = decrypted({"10"});
    ASSERT_EQ(r.size(), 2u) << r.dump();
    for (const auto& e : r) EXPECT_TRUE(e["ok"].get<bool>()) << e.dump();
    EXPECT_TRUE(files_under(elsewhere).empty()) << c.link;
    EXPECT_EQ(written(), (std::vector<std::string>{c.docs + "/" + c.inner + "/b.txt", c.docs + "/a.txt"})) << c.link;
    EXPECT_EQ(slurp(dest / c.docs / "a.txt"), a_txt);
    EXPECT_EQ(slurp(dest / c.docs / c.inner / "b.txt"), b_txt);
    for (const auto& e : r) {
      if (e["display_name"] == "a.txt") {
        EXPECT_EQ(e["output_path"], (dest / c.docs / "a.txt").string());
      }
    }
    EXPECT_TRUE(fs::is_symlink(dest / c.link));
  }
}

// Nodes whose folder is gone and folders inside each other (written by an
// older version, or by hand) stand at the top of the tree, come along with
// the whole vault, leave other moves working, and the check puts them back.
TEST_F(VaultDecrypt, EntriesOutsideTheTreeAreShownTakenAlongAndRepaired) {
  put_folder(0x10, 1, "Home");
  put_folder(0x11, 1, "Other");
  // Each of the two names the other as its parent, so neither chain of parents ever reaches the
  // root.
  put_folder(0x60, 0x61, "Loop A");
  put_folder(0x61, 0x60, "Loop B");
  const auto in_loop = put_file(0x62, 0x61, "in-loop.txt");
  // No folder 0x999 exists, nor the 0x998 used for the next one.
  const auto orphan = put_file(0x70, 0x999, "orphan.txt");
  put_folder(0x80, 0x998, "Lost");
  const auto in_lost = put_file(0x81, 0x80, "in-lost.txt");

  InvokeResult tree = call("get_vault_tree", {{"vaultId", vault}});
  ASSERT_TRUE(tree.ok) << err_text(tree);
  std::map<std::string, std::string> parent_of;  // by name
  std::map<std::string, std::string> name_of;    // by tree id
  // Needs a pass of its own before the parents are looked up, since a child may be listed before
  // its folder. A parent that is no listed node, such as "#", is kept as it is.
  for (const auto& n : *tree.ok) name_of[n["id"].get<std::string>()] = n["text"].get<std::string>();
  for (const auto& n : *tree.ok) {
    const std::string p = n["parent"].get<std::string>();
    parent_of[n["text"].get<std::string>()] = name_of.contains(p) ? name_of[p] : p;
  }
  EXPECT_EQ(parent_of, (std::map<std::string, std::string>{{"Home", "#"},
                                                           {"Other", "#"},
                                                           {"Loop A", "#"},
                                                           {"Loop B", "Loop A"},
                                                           {"in-loop.txt", "Loop B"},
                                                           {"orphan.txt", "#"},
                                                           {"Lost", "#"},
                                                           {"in-lost.txt", "Lost"}}));

  // Id 1 selects the whole vault. Home and Other hold no files, so the three entries are for the
  // files in the loop, the orphan and the one in Lost.
  InvokeJson r = decrypted({"1"});
  ASSERT_EQ(r.size(), 3u) << r.dump();
  EXPECT_EQ(written(), (std::vector<std::string>{"folder/Loop A/Loop B/in-loop.txt", "folder/Lost/in-lost.txt",
                                                 "folder/orphan.txt"}));
  EXPECT_EQ(slurp(dest / "folder/Loop A/Loop B/in-loop.txt"), in_loop);
  EXPECT_EQ(slurp(dest / "folder/orphan.txt"), orphan);
  EXPECT_EQ(slurp(dest / "folder/Lost/in-lost.txt"), in_lost);

  const auto move = [&](std::uint64_t id, std::uint64_t parent) {
    return call(
        "apply_vault_layout_changes",
        {{"vaultId", vault},
         {"changes", {{{"file_object_id_hex", test::hex_id(id)}, {"parent_object_id_hex", test::hex_id(parent)}}}}});
  };
  // A valid move has to pass although the store holds a loop that it does not touch.
  InvokeResult elsewhere = move(0x11, 0x10);
  EXPECT_TRUE(elsewhere.ok) << err_text(elsewhere);
  // Home would hang below Loop B, whose parents go round 0x61 and 0x60 without end, so the move is
  // refused and the message names the moved folder.
  EXPECT_EQ(err_text(move(0x10, 0x61)), "cycle detected in layout involving dir 0000000000000010");

  InvokeResult checked = call("vault_repair_integrity", {{"vaultId", vault}, {"runId", "r"}});
  ASSERT_TRUE(checked.ok) << err_text(checked);
  const auto& lines = (*checked.ok)["summaries"];
  // The topmost node of each stray group is expected to be reported. Raising 0x60 is enough to
  // open the loop, so 0x61 keeps it as parent, as checked below.
  for (std::uint64_t top : {0x60, 0x70, 0x80}) {
    const std::string line =
        "Integrity repair: '" + test::hex_id(top) + ".node' lay outside the vault's tree and was put at its top level.";
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << lines.dump();
  }
  // The nodes were sealed at the first location only, so reading them at b_ also shows that they
  // have reached the second.
  for (const fs::path& loc : {a_, b_}) {
    EXPECT_EQ(test::read_dir_node(*keys_, loc, vault, 0x60)->parent_object_id, kRootDirId) << loc;
    EXPECT_EQ(test::read_dir_node(*keys_, loc, vault, 0x61)->parent_object_id, 0x60u) << loc;
    EXPECT_EQ(test::read_file_node(*keys_, loc, vault, 0x70)->parent_object_id, kRootDirId) << loc;
    EXPECT_EQ(test::read_dir_node(*keys_, loc, vault, 0x80)->parent_object_id, kRootDirId) << loc;
    EXPECT_EQ(test::read_dir_node(*keys_, loc, vault, 0x11)->parent_object_id, 0x10u) << loc;
  }
  // A second run must find nothing left to do, which shows that the first one really wrote its
  // repairs.
  InvokeResult again = call("vault_repair_integrity", {{"vaultId", vault}, {"runId", "r2"}});
  ASSERT_TRUE(again.ok) << err_text(again);
  EXPECT_EQ((*again.ok)["had_repairs"], false) << again.ok->dump();
}

TEST_F(VaultDecrypt, TheCommandsStepsBeforeTheWorker) {
  put_file(0x21, 1, "a.txt");
  // An n that is a link is not listed.
  const fs::path n = node_folder(vault_folder(a, vault));
  // The real folder stays readable through the link, so only a refusal to follow links can make
  // the command fail here.
  fs::rename(n, dir_ / "n-elsewhere");
  fs::create_directory_symlink(dir_ / "n-elsewhere", n);
  EXPECT_EQ(err_text(decrypt({"21"}, dest)), "read_dir '" + n.string() + "': Not a directory");
  // Removes just the link; it has to go first, because a folder cannot be renamed onto something
  // that is not a folder.
  fs::remove(n);
  fs::rename(dir_ / "n-elsewhere", n);

  // A SLAVE drive serves alone; with no drive the destination is still made.
  plug(kRoleSlave);
  InvokeJson r = decrypted({"21"});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_TRUE(r[0]["ok"].get<bool>());
  fs::remove(key_path());
  // The state learns that the key file is gone through this scan.
  EXPECT_TRUE(call("dongle_scan_now").ok);
  EXPECT_EQ(err_text(decrypt({"21"}, dir_ / "made" / "anyway")), "no key dongle available");
  EXPECT_TRUE(fs::is_directory(dir_ / "made" / "anyway"));
  // A destination that cannot be made.
  spit(dir_ / "file", std::vector<std::uint8_t>{1});
  // No drive is plugged in at this point either, yet the destination's failure is the one
  // reported, so the folder is made before a drive is looked for.
  EXPECT_EQ(err_text(decrypt({"21"}, dir_ / "file" / "sub")),
            "create destination dir '" + (dir_ / "file" / "sub").string() + "': Not a directory");
}

}  // namespace
}  // namespace qs
