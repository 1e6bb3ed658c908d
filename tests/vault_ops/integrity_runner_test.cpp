// The integrity check through the real runner, on a vault imported into two
// locations and then tampered with: a flipped bit at the primary with and
// without the mirror's copy, two files' blobs swapped, a node copied under
// another id, a valid older node at the mirror, and what killed imports
// leave behind. Decryption reads past a primary copy that fails.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/file_helpers.hpp"
#include "vault/objects/store_layout.hpp"
#include "vault_ops/import_test_support.hpp"
#include "vault_ops/vault_ops_fixture.hpp"

namespace qs {
namespace {

namespace fs = std::filesystem;
using test::err_text;
using test::files_under;
using test::InvokeClient;
using test::InvokeJson;
using test::InvokeResult;
using test::ok_text;
using test::random_bytes;
using test::slurp;
using test::spit;

using Bytes = std::vector<std::uint8_t>;

class IntegrityRunner : public test::VaultRunner {
 protected:
  fs::path src_ = location("src");

  // Imports the files (name -> content) at the root; their ids by name.
  std::map<std::string, std::uint64_t> import_files(const std::map<std::string, Bytes>& files) {
    std::vector<std::string> paths;
    for (const auto& [name, bytes] : files) {
      spit(src_ / name, bytes);
      paths.push_back((src_ / name).string());
    }
    EXPECT_EQ(ok_text(import(paths)), "null");
    return ids();
  }
  std::map<std::string, std::uint64_t> ids() {
    std::map<std::string, std::uint64_t> out;
    InvokeResult r = call("get_vault_tree", {{"vaultId", v_}});
    EXPECT_TRUE(r.ok) << err_text(r);
    if (r.ok)
      for (const auto& n : *r.ok) out[n["text"].get<std::string>()] = n["data"]["file_object_id"].get<std::uint64_t>();
    return out;
  }
  fs::path blob_of(const fs::path& loc, std::uint64_t file) {
    auto node = test::read_file_node(*keys_, loc, v_, file);
    EXPECT_TRUE(node);
    return blob_path(vault_folder(loc, v_), file, node ? node->blob_id : 0);
  }
  fs::path node_of(const fs::path& loc, std::uint64_t id) { return node_path(vault_folder(loc, v_), id); }

  InvokeJson check() {
    InvokeResult r = call("vault_repair_integrity", {{"vaultId", v_}, {"runId", "r"}});
    EXPECT_TRUE(r.ok) << err_text(r);
    return r.ok ? *r.ok : InvokeJson::object();
  }
  // The decrypted content of one file, or the entry's message.
  std::string decrypted(std::uint64_t id) {
    const fs::path dest = dir_ / ("out-" + test::hex_id(id));
    fs::remove_all(dest);
    InvokeResult r = decrypt({test::hex_id(id)}, dest);
    if (!r.ok) return "error: " + err_text(r);
    const InvokeJson& e = (*r.ok)[0];
    if (!e["ok"].get<bool>()) return "failed: " + e["message"].get<std::string>();
    const Bytes b = slurp(e["output_path"].get<std::string>());
    return std::string(b.begin(), b.end());
  }
  static std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }
  static std::vector<std::string> summaries(const InvokeJson& r) {
    return r["summaries"].get<std::vector<std::string>>();
  }

  // Every file of both vault folders made older than a check that starts now.
  void age_everything() {
    for (const fs::path& loc : {a_, b_})
      for (const fs::path& rel : files_under(vault_folder(loc, v_))) {
        const fs::path p = vault_folder(loc, v_) / rel;
        fs::last_write_time(p, fs::last_write_time(p) - std::chrono::minutes(5));
      }
  }
};

void flip_bit(const fs::path& p, std::size_t at) {
  Bytes b = slurp(p);
  b.at(at) ^= 0x04;
  spit(p, b);
}

TEST_F(IntegrityRunner, ABitFlippedAtThePrimaryIsRestoredFromTheMirrorAndNeverSpread) {
  const Bytes one = random_bytes(70'000), two = random_bytes(5'000);
  auto id = import_files({{"one.bin", one}, {"two.bin", two}});
  const fs::path one_a = blob_of(a_, id["one.bin"]), one_b = blob_of(b_, id["one.bin"]);
  const fs::path two_a = blob_of(a_, id["two.bin"]), two_b = blob_of(b_, id["two.bin"]);
  flip_bit(one_a, 30'000);
  flip_bit(two_a, 100);
  fs::remove(two_b);  // the mirror lost its good copy of two
  const Bytes tampered_two = slurp(two_a);

  // Decryption reads the mirror's copy past the failing primary.
  EXPECT_EQ(decrypted(id["one.bin"]), text(one));

  const InvokeJson r = check();
  EXPECT_FALSE(r["ok"].get<bool>());
  EXPECT_EQ(r["unrecoverable_objects"], 1);
  const std::string two_key = fmt::format("{:016x}/{}", id["two.bin"], two_a.filename().string());
  EXPECT_EQ(summaries(r), (std::vector<std::string>{
                              "Integrity check: no good copies found for object '" + two_key +
                                  "' (file 'two.bin') on any active and online location.",
                              "1 or more files were damaged on primary and were restored from mirror.",
                          }));
  EXPECT_EQ(slurp(one_a), slurp(one_b));
  EXPECT_EQ(decrypted(id["one.bin"]), text(one));
  // The copy that fails is left as it is and copied nowhere.
  EXPECT_EQ(slurp(two_a), tampered_two);
  EXPECT_FALSE(fs::exists(two_b));
  EXPECT_EQ(decrypted(id["two.bin"]),
            "failed: blob decrypt failed: blob decrypt failed (wrong key/nonce/aad or tampered)");
}

TEST_F(IntegrityRunner, SwappedBlobsAreBothRestoredAndDecryptMeanwhile) {
  const Bytes x = random_bytes(4'000), y = random_bytes(9'000);
  auto id = import_files({{"x.txt", x}, {"y.txt", y}});
  const fs::path xa = blob_of(a_, id["x.txt"]), ya = blob_of(a_, id["y.txt"]);
  const Bytes xb = slurp(xa), yb = slurp(ya);
  spit(xa, yb);
  spit(ya, xb);

  EXPECT_EQ(decrypted(id["x.txt"]), text(x));
  EXPECT_EQ(decrypted(id["y.txt"]), text(y));
  const InvokeJson r = check();
  EXPECT_TRUE(r["ok"].get<bool>()) << r.dump();
  EXPECT_EQ(summaries(r),
            std::vector<std::string>{"1 or more files were damaged on primary and were restored from mirror."});
  EXPECT_EQ(slurp(xa), xb);
  EXPECT_EQ(slurp(ya), yb);
}

TEST_F(IntegrityRunner, ANodeCopiedUnderAnotherIdIsDamaged) {
  const Bytes content = random_bytes(200);
  auto id = import_files({{"keep.txt", random_bytes(100)}, {"other.txt", content}});
  const Bytes other = slurp(node_of(a_, id["other.txt"]));
  fs::copy_file(node_of(a_, id["keep.txt"]), node_of(a_, id["other.txt"]), fs::copy_options::overwrite_existing);
  // Decryption takes the mirror's node of that id meanwhile.
  EXPECT_EQ(decrypted(id["other.txt"]), text(content));

  const InvokeJson r = check();
  EXPECT_TRUE(r["ok"].get<bool>()) << r.dump();
  EXPECT_EQ(summaries(r),
            std::vector<std::string>{"1 or more files were damaged on primary and were restored from mirror."});
  EXPECT_EQ(slurp(node_of(a_, id["other.txt"])), other);
  EXPECT_EQ(ids(), id);
}

TEST_F(IntegrityRunner, AValidOlderNodeAtTheMirrorGivesWayToThePrimarys) {
  const std::uint64_t docs =
      std::stoull(ok_text(call("create_vault_folder", {{"vaultId", v_}, {"name", "Docs"}})).substr(1, 16), nullptr, 16);
  auto id = import_files({{"f.txt", random_bytes(300)}});
  const Bytes old_docs = slurp(node_of(b_, docs));
  const Bytes old_file = slurp(node_of(b_, id["f.txt"]));
  for (const auto& [oid, name] : {std::pair{docs, "Papers"}, std::pair{id["f.txt"], "g.txt"}})
    ASSERT_EQ(ok_text(call("rename_vault_object",
                           {{"vaultId", v_}, {"fileObjectIdHex", test::hex_id(oid)}, {"newName", name}})),
              "null");
  // The mirror put back from a copy saved before the renames: each node is
  // valid there, only older.
  spit(node_of(b_, docs), old_docs);
  spit(node_of(b_, id["f.txt"]), old_file);

  const InvokeJson r = check();
  EXPECT_TRUE(r["ok"].get<bool>()) << r.dump();
  EXPECT_EQ(summaries(r), std::vector<std::string>{"1 or more files on mirror differed from their copies on primary, "
                                                   "which were kept and written over them."});
  EXPECT_EQ(test::read_dir_node(*keys_, b_, v_, docs)->name, "Papers");
  EXPECT_EQ(test::read_file_node(*keys_, b_, v_, id["f.txt"])->name, "g.txt");
  EXPECT_EQ(slurp(node_of(b_, docs)), slurp(node_of(a_, docs)));
  EXPECT_FALSE(check()["had_repairs"].get<bool>());
}

TEST_F(IntegrityRunner, LeftoversOfKilledImportsAreRemovedAtEveryLocation) {
  const test::InvokeEnv env = {{"QUILLSTAVE_TEST_VOLUMES", volume("usb").string()},
                               {"QUILLSTAVE_DEMO_ROOT", demo_root().string()},
                               {"QUILLSTAVE_SECRET_STORE", "file"}};
  std::map<std::string, Bytes> plain;
  for (int n = 0; n < 3; ++n) plain["f" + std::to_string(n) + ".bin"] = random_bytes(20'000 + 1000 * n);
  std::vector<std::string> paths;
  for (const auto& [name, bytes] : plain) {
    spit(src_ / name, bytes);
    paths.push_back((src_ / name).string());
  }
  // Killed at every write step of one import until one runs to its end.
  auto kill_at_every_step = [&](bool named) {
    int kills = 0;
    for (std::uint64_t step = 0;; ++step) {
      InvokeClient killed(env);
      EXPECT_TRUE(killed.call("dongle_scan_now").ok);
      EXPECT_TRUE(killed.call("test_kill_at_write", {{"after", step}, {"named", named}}).ok);
      killed.send_line(InvokeJson{{"cmd", "import_into_vault"}, {"args", {{"vaultId", v_}, {"paths", paths}}}}.dump());
      const int status = killed.finish();
      if (!WIFSIGNALED(status)) break;
      ++kills;
    }
    return kills;
  };
  auto leftovers = [&] {
    std::vector<std::string> out;
    for (const fs::path& loc : {a_, b_})
      for (const fs::path& rel : files_under(vault_folder(loc, v_)))
        if (rel.filename().string().starts_with(".tmp.")) out.push_back(rel.string());
    return out;
  };
  // Where the file system has unnamed files, a kill leaves no temporary
  // under any name: blobs and nodes get a name only when complete.
  ASSERT_GT(kill_at_every_step(false), 3);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  // Where it has none, the temporaries that kills leave are the check's to remove.
  ASSERT_GT(kill_at_every_step(true), 3);
  ASSERT_FALSE(leftovers().empty());
  age_everything();

  const InvokeJson r = check();
  EXPECT_TRUE(r["ok"].get<bool>()) << r.dump();
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  bool removed_blobs = false;
  for (const std::string& line : summaries(r))
    removed_blobs |= line.find("that no file refers to") != std::string::npos;
  EXPECT_TRUE(removed_blobs) << r.dump();
  // Every blob left is one a node names, and every listed file decrypts.
  const auto listed = ids();
  std::size_t files = 0;
  for (const fs::path& loc : {a_, b_}) {
    for (const fs::path& rel : files_under(vault_folder(loc, v_))) {
      if (rel.extension() != ".blob") continue;
      const std::uint64_t file = std::stoull(rel.parent_path().filename().string(), nullptr, 16);
      EXPECT_EQ(blob_of(loc, file), vault_folder(loc, v_) / rel);
    }
  }
  for (const auto& [name, file] : listed) {
    if (!plain.contains(name.substr(0, name.find(' ')))) continue;
    ++files;
    EXPECT_EQ(decrypted(file), text(plain.at(name.substr(0, name.find(' '))))) << name;
  }
  EXPECT_GT(files, 0u);
  EXPECT_FALSE(check()["had_repairs"].get<bool>());
}

}  // namespace
}  // namespace qs
