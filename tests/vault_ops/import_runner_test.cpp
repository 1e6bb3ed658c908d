// The import and decryption road through the real runner, on a vault with
// two locations: a folder tree (a link inside it, loose encrypted files, an
// empty file, a non-ASCII name, a FIFO) and a link given at the top go in;
// both locations hold the same nodes and blobs; the tree shows it; the root
// decrypted writes the same files under "folder/", and again without
// replacing any of them; the parent texts, the failures that end an import,
// and a vault behind the second factor.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "commands/runner_fixture.hpp"
#include "vault/catalogue/vdir_ops.hpp"
#include "vault_ops/import_test_support.hpp"
#include "vault_ops/vault_ops_fixture.hpp"

namespace qs {
namespace {

namespace fs = std::filesystem;
using test::err_text;
using test::files_under;
using test::InvokeJson;
using test::InvokeResult;
using test::ok_text;
using test::random_bytes;
using test::slurp;
using test::spit;

class ImportRunner : public test::VaultRunner {
 protected:
  fs::path src_ = location("src");

  // The tree as name -> (parent name, node), "#" for the top level.
  std::map<std::string, std::pair<std::string, InvokeJson>> tree() {
    InvokeResult r = call("get_vault_tree", {{"vaultId", v_}});
    EXPECT_TRUE(r.ok) << err_text(r);
    std::map<std::string, std::pair<std::string, InvokeJson>> out;
    if (!r.ok) return out;
    std::map<std::string, std::string> names;
    for (const auto& n : *r.ok) names[n["id"].get<std::string>()] = n["text"].get<std::string>();
    for (const auto& n : *r.ok) {
      const std::string parent = n["parent"].get<std::string>();
      out[n["text"].get<std::string>()] = {names.contains(parent) ? names[parent] : parent, n};
    }
    return out;
  }
  std::uint64_t id_in_tree(const std::string& name) {
    auto t = tree();
    EXPECT_TRUE(t.contains(name)) << name;
    return t.contains(name) ? t[name].second["data"]["file_object_id"].get<std::uint64_t>() : 0;
  }
  std::vector<fs::path> store_files(const fs::path& loc) { return test::store_files_under(vault_folder(loc, v_)); }
};

TEST_F(ImportRunner, AFolderTreeGoesInAtBothLocationsAndComesBackByteForByte) {
  const fs::path album = src_ / "Album";
  fs::create_directories(album / "Sub" / "Deeper");
  const std::map<fs::path, std::vector<std::uint8_t>> plain = {
      {"Album/photo.jpg", random_bytes(300'000)},
      {"Album/empty.txt", {}},
      {"Album/\u00dcn\u00efc\u00f8d\u00e9 na\u00efve \u2014 \u6587.txt", random_bytes(777)},
      {"Album/Sub/deep.bin", random_bytes((std::size_t{2} << 20) + 17)},  // three 1 MiB pieces
      {"toplink", random_bytes(5000)},
  };
  for (const auto& [rel, bytes] : plain)
    if (rel != "toplink") spit(src_ / rel, bytes);
  spit(src_ / "outside.txt", plain.at("toplink"));
  spit(album / "sealed.orvx", random_bytes(10));
  spit(album / "Sub" / "OLD.ORVX", random_bytes(10));
  spit(src_ / "loose.orVX", random_bytes(10));
  fs::create_symlink(album / "photo.jpg", album / "link-to-photo");
  fs::create_directory_symlink(album / "Sub", album / "link-to-sub");
  fs::create_symlink(src_ / "outside.txt", src_ / "toplink");
  ASSERT_EQ(::mkfifo((album / "pipe").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((src_ / "top-pipe").c_str(), 0600), 0);

  InvokeResult r = import({album.string(), "  " + (src_ / "toplink").string() + "\t", (src_ / "loose.orVX").string(),
                           " ", (src_ / "top-pipe").string()});
  ASSERT_EQ(ok_text(r), "null");

  auto t = tree();
  std::map<std::string, std::string> parents;
  for (const auto& [name, entry] : t) parents[name] = entry.first;
  EXPECT_EQ(parents,
            (std::map<std::string, std::string>{{"Album", "#"},
                                                {"Sub", "Album"},
                                                {"Deeper", "Sub"},
                                                {"photo.jpg", "Album"},
                                                {"empty.txt", "Album"},
                                                {"\u00dcn\u00efc\u00f8d\u00e9 na\u00efve \u2014 \u6587.txt", "Album"},
                                                {"deep.bin", "Sub"},
                                                {"toplink", "#"}}));
  EXPECT_EQ(t["empty.txt"].second["data"]["data_len"], 0);
  EXPECT_EQ(t["deep.bin"].second["data"]["data_len"], plain.at("Album/Sub/deep.bin").size());

  // The same nodes and blobs at both locations: the root and three folder
  // nodes, five file nodes, five blobs.
  const auto at_a = store_files(a_);
  ASSERT_EQ(at_a, store_files(b_));
  std::size_t nodes = 0, blobs = 0;
  for (const fs::path& rel : at_a) {
    if (*rel.begin() == "sys") continue;  // metadata.dat is sealed afresh at each location
    EXPECT_EQ(slurp(vault_folder(a_, v_) / rel), slurp(vault_folder(b_, v_) / rel)) << rel;
    nodes += rel.extension() == ".node";
    blobs += rel.extension() == ".blob";
  }
  EXPECT_EQ(nodes, 9u);
  EXPECT_EQ(blobs, 5u);

  const fs::path dest = dir_ / "out";
  r = decrypt({"1"}, dest);
  ASSERT_TRUE(r.ok) << err_text(r);
  ASSERT_EQ(r.ok->size(), 5u);
  std::set<fs::path> expected;
  for (const auto& [rel, bytes] : plain) {
    expected.insert(fs::path("folder") / rel);
    EXPECT_EQ(slurp(dest / "folder" / rel), bytes) << rel;
    EXPECT_EQ(fs::status(dest / "folder" / rel).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
  const auto written = files_under(dest);
  EXPECT_EQ(std::set<fs::path>(written.begin(), written.end()), expected);
  EXPECT_FALSE(fs::exists(dest / "folder" / "Album" / "Sub" / "Deeper"));  // no file below it
  // Ascending file id order; each entry whole, fields in order.
  std::vector<std::uint64_t> ids;
  for (const auto& e : *r.ok) ids.push_back(std::stoull(e["file_object_id_hex"].get<std::string>(), nullptr, 16));
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  const std::uint64_t photo = id_in_tree("photo.jpg");
  for (const auto& e : *r.ok) {
    if (e["display_name"] != "photo.jpg") continue;
    EXPECT_EQ(e.dump(), R"({"file_object_id_hex":")" + test::hex_id(photo) +
                            R"(","display_name":"photo.jpg","ok":true,"message":null,"output_path":)" +
                            test::quoted((dest / "folder" / "Album" / "photo.jpg").string()) + "}");
  }

  // Again into the same folder: every file takes its first clash name and
  // none that was there is touched.
  r = decrypt({"1"}, dest);
  ASSERT_TRUE(r.ok) << err_text(r);
  for (const auto& e : *r.ok) EXPECT_TRUE(e["ok"].get<bool>()) << e.dump();
  EXPECT_EQ(slurp(dest / "folder" / "Album" / "photo (1).jpg"), plain.at("Album/photo.jpg"));
  EXPECT_EQ(slurp(dest / "folder" / "toplink (1)"), plain.at("toplink"));
  for (const auto& [rel, bytes] : plain) EXPECT_EQ(slurp(dest / "folder" / rel), bytes) << rel;
  EXPECT_EQ(files_under(dest).size(), 10u);
}

// The progress events of one call, checked for the shape the busy overlay
// reads: first nothing done of the totals, never going back, last the totals.
std::vector<InvokeJson> progress_of(const InvokeResult& r, const std::string& operation, std::uint64_t vault,
                                    std::uint64_t files, std::uint64_t bytes) {
  std::vector<InvokeJson> out;
  for (const auto& e : r.events)
    if (e.name == "vault-transfer-progress") out.push_back(e.payload);
  EXPECT_GE(out.size(), 2u);
  if (out.size() < 2) return out;
  EXPECT_EQ(out.front().dump(), fmt::format(R"({{"operation":"{}","vault_id":{},"files_done":0,"files_total":{},)"
                                            R"("bytes_done":0,"bytes_total":{}}})",
                                            operation, vault, files, bytes));
  EXPECT_EQ(out.back().dump(), fmt::format(R"({{"operation":"{}","vault_id":{},"files_done":{},"files_total":{},)"
                                           R"("bytes_done":{},"bytes_total":{}}})",
                                           operation, vault, files, files, bytes, bytes));
  for (std::size_t i = 1; i < out.size(); ++i) {
    EXPECT_GE(out[i]["files_done"], out[i - 1]["files_done"]);
    EXPECT_GE(out[i]["bytes_done"], out[i - 1]["bytes_done"]);
    EXPECT_LE(out[i]["bytes_done"], bytes);
  }
  return out;
}

TEST_F(ImportRunner, AnImportAndItsDecryptionReportFilesAndBytesDoneOfTheTotals) {
  const fs::path trip = src_ / "Trip";
  fs::create_directories(trip / "Day 2");
  spit(trip / "big.bin", random_bytes((std::size_t{5} << 20) + 3));
  spit(trip / "Day 2" / "note.txt", random_bytes(1234));
  spit(trip / "empty", {});
  spit(trip / "kept out.orvx", random_bytes(99));  // not imported, not counted
  spit(src_ / "loose.txt", random_bytes(10));
  const std::uint64_t bytes = (std::uint64_t{5} << 20) + 3 + 1234 + 10;

  InvokeResult r = import({trip.string(), (src_ / "loose.txt").string()});
  ASSERT_EQ(ok_text(r), "null");
  progress_of(r, "import", v_, 4, bytes);

  r = decrypt({"1"}, dir_ / "out");
  ASSERT_TRUE(r.ok) << err_text(r);
  progress_of(r, "decrypt", v_, 4, bytes);
}

TEST_F(ImportRunner, ParentTextsAndTheErrorsThatEndAnImport) {
  test::seal_into(*keys_, a_, v_, DirNode{v_, 0x1f, 1, "Target"});
  test::seal_into(*keys_, a_, v_, test::test_file(v_, 0x33, 1, "a file"));
  spit(src_ / "one.txt", random_bytes(10));
  spit(src_ / "two.txt", random_bytes(10));
  fs::create_directories(src_ / "Folder");

  // Every leading "0x" goes for a file; the folder body drops one only.
  ASSERT_EQ(ok_text(import({(src_ / "one.txt").string()}, " 0x0x1f ")), "null");
  auto t = tree();
  EXPECT_EQ(t["one.txt"].first, "Target");
  EXPECT_EQ(err_text(import({(src_ / "Folder").string()}, "0x0x1f")),
            "invalid parent_object_id_hex '0x0x1f': invalid digit found in string");
  // "0": a file asks for the node 0, a folder goes to the root.
  EXPECT_EQ(err_text(import({(src_ / "two.txt").string()}, "0")), "parent folder not found: 0000000000000000");
  ASSERT_EQ(ok_text(import({(src_ / "Folder").string()}, "0")), "null");
  EXPECT_EQ(tree()["Folder"].first, "#");

  const std::vector<std::pair<std::pair<std::vector<std::string>, std::optional<std::string>>, std::string>> refused = {
      {{{(src_ / "two.txt").string()}, "33"}, "parent folder is not a valid DirNode: 0000000000000033"},
      {{{(src_ / "two.txt").string()}, "0X1f"}, "invalid parentObjectIdHex '0X1f': invalid digit found in string"},
      {{{(src_ / "two.txt").string()}, "0x"}, "invalid parentObjectIdHex '0x': cannot parse integer from empty string"},
      {{{"  " + (src_ / "none").string()}, std::nullopt},
       "metadata '" + (src_ / "none").string() + "': No such file or directory"},
      {{{"/"}, std::nullopt}, "directory '/' has no name component"},
      {{{(src_ / "..").string()}, std::nullopt}, "directory '" + (src_ / "..").string() + "' has no name component"},
  };
  for (const auto& [args, text] : refused) EXPECT_EQ(err_text(import(args.first, args.second)), text) << text;

  // The second path fails: the first stays imported.
  EXPECT_EQ(err_text(import({(src_ / "two.txt").string(), (src_ / "gone").string()})),
            "metadata '" + (src_ / "gone").string() + "': No such file or directory");
  EXPECT_TRUE(tree().contains("two.txt"));
  // An entry below a folder that fails shows its joined path.
  fs::create_directories(src_ / "Bad");
  const std::string bad_name("caf\xe9.txt");
  spit(src_ / "Bad" / bad_name, random_bytes(3));
  EXPECT_EQ(err_text(import({(src_ / "Bad").string()})),
            "file '" + (src_ / "Bad").string() + "/caf\ufffd.txt' has no utf-8 name");

  EXPECT_EQ(err_text(call("import_into_vault", {{"paths", {"x"}}})), "missing parameter: vaultId");
  EXPECT_EQ(ok_text(import({})), "null");
  EXPECT_EQ(ok_text(import({"", "  "})), "null");
}

// A vault behind the second factor takes nothing in and gives nothing out
// until it is unlocked.
TEST_F(ImportRunner, ALockedVaultIsRefused) {
  spit(src_ / "one.txt", random_bytes(10));
  ASSERT_EQ(ok_text(import({(src_ / "one.txt").string()})), "null");
  const std::uint64_t one = id_in_tree("one.txt");
  ASSERT_TRUE(set_vdir_auth_flags(test::key_at(key_path()), log_path(), v_, false, true));
  const std::string locked = "Vault is locked (2FA required). Unlock it first.";
  EXPECT_EQ(err_text(import({(src_ / "one.txt").string()})), locked);
  fs::create_directories(src_ / "Folder");
  EXPECT_EQ(err_text(import({(src_ / "Folder").string()})), locked);
  EXPECT_EQ(err_text(decrypt({test::hex_id(one)}, dir_ / "out")), locked);
  EXPECT_TRUE(fs::is_directory(dir_ / "out"));  // made before the key drive is looked for
  EXPECT_TRUE(files_under(dir_ / "out").empty());
  EXPECT_EQ(err_text(call("encrypt_with_reservation",
                          {{"filePath", (src_ / "one.txt").string()}, {"vaultId", v_}, {"filenameMode", "ocv3"}})),
            locked);
}

}  // namespace
}  // namespace qs
