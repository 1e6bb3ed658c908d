// Deletions through the real runner on a vault of two locations: a runner
// killed in the middle of a large delete, a mirror put back from a copy made
// before a delete, a mirror away during one, and the record of a deletion
// kept until nothing it covers is left.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <csignal>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/parse_int.hpp"
#include "commands/runner_fixture.hpp"
#include "support/file_helpers.hpp"
#include "vault/objects/store_layout.hpp"

namespace qs {
namespace {

namespace fs = std::filesystem;
using test::err_text;
using test::InvokeClient;
using test::InvokeJson;
using test::InvokeResult;
using test::ok_text;

std::set<std::uint64_t> ids_named(const fs::path& under, std::string_view ending, bool folders) {
  std::set<std::uint64_t> out;
  if (!fs::exists(under)) return out;
  for (const auto& e : fs::recursive_directory_iterator(under)) {
    const std::string name = e.path().filename().string();
    if (folders != e.is_directory() || !name.ends_with(ending)) continue;
    const std::string stem = name.substr(0, name.size() - ending.size());
    if (auto id = parse_uint<std::uint64_t>(stem, 16); id && stem.size() == 16) out.insert(*id);
  }
  return out;
}

class DeletionRunner : public test::RunnerTest {
 protected:
  DeletionRunner() {
    enable_local_pad();
    a_ = location("primary");
    b_ = location("mirror");
    InvokeJson locs = InvokeJson::array();
    for (const fs::path& l : {a_, b_})
      locs.push_back({{"kind", 0}, {"locator", l.string()}, {"display_name", l.filename().string()}, {"active", true}});
    InvokeResult r = call("create_vault_cmd", {{"req", {{"name", "v"}, {"locations", locs}}}});
    EXPECT_TRUE(r.ok) << err_text(r);
    v_ = r.ok ? (*r.ok)["vault_id"].get<std::uint64_t>() : 0;
  }

  test::InvokeEnv same_environment() const {
    return {{"QUILLSTAVE_TEST_VOLUMES", ""},
            {"QUILLSTAVE_DEMO_ROOT", demo_root().string()},
            {"QUILLSTAVE_SECRET_STORE", "file"}};
  }

  // Imports a folder "big" of `count` files and a file "keep" beside it;
  // answers the id of "big".
  std::uint64_t import_big(InvokeClient& runner, int count) {
    const fs::path src = dir_ / "src" / "big";
    fs::create_directories(src);
    for (int i = 0; i < count; ++i) test::write_text(src / fmt::format("f{:03}.txt", i), fmt::format("file {}", i));
    test::write_text(dir_ / "src" / "keep", "kept");
    InvokeResult r = runner.call("import_into_vault",
                                 {{"vaultId", v_}, {"paths", {src.string(), (dir_ / "src" / "keep").string()}}});
    EXPECT_TRUE(r.ok) << err_text(r);
    return id_of(runner, "big");
  }

  std::uint64_t id_of(InvokeClient& runner, const std::string& text) {
    InvokeResult r = runner.call("get_vault_tree", {{"vaultId", v_}});
    EXPECT_TRUE(r.ok) << err_text(r);
    if (r.ok)
      for (const auto& n : *r.ok)
        if (n["text"] == text) return n["data"]["file_object_id"].get<std::uint64_t>();
    return 0;
  }
  std::set<std::string> tree_names(InvokeClient& runner) {
    InvokeResult r = runner.call("get_vault_tree", {{"vaultId", v_}});
    EXPECT_TRUE(r.ok) << err_text(r);
    std::set<std::string> out;
    if (r.ok)
      for (const auto& n : *r.ok) out.insert(n["text"].get<std::string>());
    return out;
  }

  fs::path vault_at(const fs::path& loc) const { return vault_folder(loc, v_); }
  std::set<std::uint64_t> nodes_at(const fs::path& loc) const { return ids_named(vault_at(loc) / "n", ".node", false); }
  // The file ids with a blob folder.
  std::set<std::uint64_t> blob_owners_at(const fs::path& loc) const {
    std::set<std::uint64_t> out;
    for (std::uint64_t id : ids_named(vault_at(loc) / "o", "", true)) out.insert(id);
    return out;
  }
  std::vector<std::string> records_at(const fs::path& loc) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(vault_at(loc) / "sys")) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("delet")) out.push_back(name);
    }
    return out;
  }

  InvokeResult check(InvokeClient& runner) {
    return runner.call("vault_repair_integrity", {{"vaultId", v_}, {"runId", "r"}});
  }

  fs::path a_, b_;
  std::uint64_t v_ = 0;
};

// A runner killed at a chosen step of the delete of a folder of 400 files
// (its record at either location, removals at the primary, at the boundary
// and at the mirror); the next change, or the check, finishes the deletion
// and nothing deleted comes back at either location.
TEST_F(DeletionRunner, KilledInTheMiddleOfALargeDeleteNothingComesBack) {
  constexpr int kFiles = 400;
  const std::uint64_t big = import_big(runner_, kFiles);
  ASSERT_NE(big, 0u);
  const std::set<std::uint64_t> before = nodes_at(a_);
  ASSERT_EQ(before.size(), kFiles + 3u);  // the root, big, its files and keep
  ASSERT_EQ(nodes_at(b_), before);
  const std::uint64_t keep = id_of(runner_, "keep");
  const std::set<std::uint64_t> survivors{1, keep};
  // Copies of both locations as they are before any delete, put back for
  // each row.
  const fs::path saved = dir_ / "saved";
  fs::create_directories(saved);
  for (const fs::path& l : {a_, b_}) fs::copy(l, saved / l.filename(), fs::copy_options::recursive);
  (void)runner_.finish();

  struct Row {
    std::uint64_t kill_at;
    bool by_check;  // else by a change (a new folder)
  };
  // Each location takes 4 steps for its record, then one per node removed:
  // the primary's record at steps 0 to 3 (a kill there deletes nothing),
  // the mirror's at 4 to 7, the primary's removals from 8, the mirror's
  // from 409 to 809.
  const std::vector<Row> rows = {{1, true},    {2, false},  {6, true},    {9, false},  {150, true},
                                 {408, false}, {409, true}, {411, false}, {700, true}, {809, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "killed at step " << row.kill_at << (row.by_check ? ", check" : ", change"));
    for (const fs::path& l : {a_, b_}) {
      fs::remove_all(l);
      fs::copy(saved / l.filename(), l, fs::copy_options::recursive);
    }
    {
      InvokeClient runner(same_environment());
      ASSERT_TRUE(runner.call("enable_demo_mode_cmd").ok);
      ASSERT_TRUE(runner.call("test_kill_at_write", {{"after", row.kill_at}}).ok);
      EXPECT_THROW(runner.call("delete_vault_objects", {{"vaultId", v_}, {"fileObjectIdsHex", {object_id_hex(big)}}}),
                   std::runtime_error);
      const int status = runner.finish();
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    }
    InvokeClient runner(same_environment());
    ASSERT_TRUE(runner.call("enable_demo_mode_cmd").ok);
    const bool recorded = row.kill_at >= 4;
    std::set<std::uint64_t> expected = recorded ? survivors : before;
    if (row.by_check) {
      InvokeResult r = check(runner);
      ASSERT_TRUE(r.ok) << err_text(r);
      EXPECT_EQ((*r.ok)["unrecoverable_objects"], 0) << ok_text(r);
    } else {
      InvokeResult r = runner.call("create_vault_folder", {{"vaultId", v_}, {"name", "after"}});
      ASSERT_TRUE(r.ok) << err_text(r);
      expected.insert(std::stoull(r.ok->get<std::string>(), nullptr, 16));
    }
    EXPECT_EQ(nodes_at(a_), expected);
    EXPECT_EQ(nodes_at(b_), expected);
    EXPECT_EQ(blob_owners_at(a_), blob_owners_at(b_));
    EXPECT_EQ(blob_owners_at(a_).size(), recorded ? 1u : kFiles + 1u);
    // And a check after the change brings nothing back either.
    ASSERT_TRUE(check(runner).ok);
    EXPECT_EQ(nodes_at(a_), expected);
    EXPECT_EQ(nodes_at(b_), expected);
    EXPECT_EQ(tree_names(runner).contains("big"), !recorded);
  }
}

// A mirror put back from a copy made before a delete: the check (and the
// missing-only repair) removes its deleted entries instead of restoring them
// to the primary.
TEST_F(DeletionRunner, StaleMirrorPutBackIsClearedNotRestored) {
  for (std::string_view command : {"vault_repair_integrity", "vault_repair_missing"}) {
    SCOPED_TRACE(command);
    fs::remove_all(dir_ / "src");
    const std::uint64_t big = import_big(runner_, 5);
    const std::uint64_t keep = id_of(runner_, "keep");
    const fs::path saved = dir_ / "saved-mirror";
    fs::remove_all(saved);
    fs::copy(vault_at(b_), saved, fs::copy_options::recursive);
    ASSERT_TRUE(runner_.call("delete_vault_objects", {{"vaultId", v_}, {"fileObjectIdsHex", {object_id_hex(big)}}}).ok);
    fs::remove_all(vault_at(b_));
    fs::copy(saved, vault_at(b_), fs::copy_options::recursive);  // without the deletion's record
    const std::set<std::uint64_t> left = nodes_at(a_);
    ASSERT_GT(nodes_at(b_).size(), left.size());

    InvokeResult r = call_text(command, fmt::format(R"({{"vaultId": {}, "runId": "s"}})", v_));
    ASSERT_TRUE(r.ok) << err_text(r);
    EXPECT_EQ(ok_text(r).find("were missing on primary"), std::string::npos) << ok_text(r);
    EXPECT_NE(ok_text(r).find("1 or more deleted files were removed from mirror."), std::string::npos) << ok_text(r);
    EXPECT_EQ(nodes_at(a_), left);
    EXPECT_EQ(nodes_at(b_), left);
    EXPECT_TRUE(blob_owners_at(a_).contains(keep));
    EXPECT_EQ(blob_owners_at(b_), blob_owners_at(a_));
    EXPECT_FALSE(tree_names(runner_).contains("big"));
    // Keep "keep" out of the next round's import.
    ASSERT_TRUE(
        runner_.call("delete_vault_objects", {{"vaultId", v_}, {"fileObjectIdsHex", {object_id_hex(keep)}}}).ok);
  }
}

// A mirror away during a delete keeps the deletion's record alive at the
// primary; when the mirror comes back, the check removes what it still holds
// and then prunes the record everywhere. With every location online and
// clean, one check prunes it.
TEST_F(DeletionRunner, RecordStaysUntilNoLocationHoldsWhatItCovers) {
  const std::uint64_t big = import_big(runner_, 3);
  const fs::path away = dir_ / "mirror-away";
  fs::rename(b_, away);
  ASSERT_TRUE(runner_.call("delete_vault_objects", {{"vaultId", v_}, {"fileObjectIdsHex", {object_id_hex(big)}}}).ok);
  EXPECT_EQ(records_at(a_).size(), 1u);
  ASSERT_TRUE(check(runner_).ok);
  EXPECT_EQ(records_at(a_).size(), 1u) << "pruned while a location was away";

  // The check's metadata sync writes to every location it knows, away or not.
  fs::remove_all(b_);
  fs::rename(away, b_);
  ASSERT_TRUE(nodes_at(b_).contains(big));
  InvokeResult r = check(runner_);
  ASSERT_TRUE(r.ok) << err_text(r);
  EXPECT_EQ(nodes_at(a_), nodes_at(b_));
  EXPECT_FALSE(nodes_at(a_).contains(big));
  EXPECT_TRUE(records_at(a_).empty());
  EXPECT_TRUE(records_at(b_).empty());

  // Both online: the delete leaves a settled record, the next check prunes it.
  const std::uint64_t keep = id_of(runner_, "keep");
  ASSERT_TRUE(runner_.call("delete_vault_objects", {{"vaultId", v_}, {"fileObjectIdsHex", {object_id_hex(keep)}}}).ok);
  ASSERT_EQ(records_at(a_).size(), 1u);
  EXPECT_TRUE(records_at(a_)[0].starts_with("deleted-")) << records_at(a_)[0];
  EXPECT_EQ(records_at(b_), records_at(a_));
  ASSERT_TRUE(check(runner_).ok);
  EXPECT_TRUE(records_at(a_).empty());
  EXPECT_TRUE(records_at(b_).empty());
}

// Renaming a deleted node does not heal it from a copy left at a mirror.
TEST_F(DeletionRunner, RenameDoesNotHealADeletedNode) {
  const std::uint64_t keep = [&] {
    import_big(runner_, 1);
    return id_of(runner_, "keep");
  }();
  const auto mirror_copy = test::slurp(node_path(vault_at(b_), keep));
  ASSERT_TRUE(runner_.call("delete_vault_objects", {{"vaultId", v_}, {"fileObjectIdsHex", {object_id_hex(keep)}}}).ok);
  fs::create_directories(node_path(vault_at(b_), keep).parent_path());
  test::spit(node_path(vault_at(b_), keep), mirror_copy);
  InvokeResult r = runner_.call("rename_vault_object",
                                {{"vaultId", v_}, {"fileObjectIdHex", object_id_hex(keep)}, {"newName", "x"}});
  EXPECT_EQ(err_text(r), fmt::format("object not found: {:016x}", keep));
  EXPECT_FALSE(fs::exists(node_path(vault_at(a_), keep)));
}

}  // namespace
}  // namespace qs
