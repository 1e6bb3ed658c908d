// The two repairs through the real runner, on a vault of the local pad (an
// encrypted pad: its keys come from the pad's logical tail) mirrored in two
// folders and holding real files encrypted into it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "key_pad/pad_fixture.hpp"
#include "runner_fixture.hpp"
#include "vault/objects/stage1_nodes.hpp"
#include "vault/objects/store_layout.hpp"

namespace qs {
namespace {

namespace fs = std::filesystem;
using test::err_text;
using test::files_under;
using test::InvokeJson;
using test::InvokeResult;
using test::known_bytes;
using test::ok_text;
using test::slurp;
using test::spit;

// Builds the reply both repairs give when nothing is beyond recovery and no internal error
// occurred. The summaries are compared in order, so a test must list them as the repair reports
// them.
std::string result_json(bool ok, bool had_repairs, const std::vector<std::string>& summaries) {
  InvokeJson j = {{"ok", ok},
                  {"had_repairs", had_repairs},
                  {"unrecoverable_objects", 0},
                  {"internal_error", nullptr},
                  {"summaries", summaries}};
  return j.dump();
}

class RepairCommands : public test::RunnerTest {
 protected:
  // The local pad has to be enabled before the vault is created, since the vault's keys come from
  // it. A failed ASSERT here makes the test framework skip the test's body.
  void SetUp() override {
    enable_local_pad();
    a = location("a");
    b = location("b");
    InvokeJson locs = InvokeJson::array();
    // The folder's own name becomes the display name, which is why the summaries speak of a and b.
    for (const auto& l : {a, b})
      locs.push_back({{"kind", 0}, {"locator", l.string()}, {"display_name", l.filename().string()}, {"active", true}});
    InvokeResult r = call("create_vault_cmd", {{"req", {{"name", "Mirrored"}, {"locations", locs}}}});
    ASSERT_TRUE(r.ok) << r.err.value_or("");
    vault = (*r.ok)["vault_id"].get<std::uint64_t>();
  }

  // A file encrypted into the vault (both locations get its node and blob).
  void add_file(const std::string& name, std::size_t size) {
    fs::create_directories(dir_ / "in");
    const fs::path p = dir_ / "in" / name;
    // The size is also the seed, so files of different sizes get different contents.
    spit(p, known_bytes(size, static_cast<std::uint32_t>(size)));
    // No range is passed, because this mode takes none from the caller.
    InvokeResult r =
        call("encrypt_with_reservation", {{"filePath", p.string()}, {"vaultId", vault}, {"filenameMode", "ocv3"}});
    ASSERT_TRUE(r.ok) << r.err.value_or("");
  }

  fs::path store(const fs::path& loc) const { return vault_folder(loc, vault); }

  // The paths are relative to the store, so a list from one location can be compared with, or used
  // in, the other. The rfind from position 0 accepts a match at the very start only.
  std::vector<fs::path> with_prefix(const fs::path& loc, const std::string& prefix) const {
    std::vector<fs::path> out;
    for (const auto& rel : files_under(store(loc)))
      if (rel.string().rfind(prefix, 0) == 0) out.push_back(rel);
    return out;
  }

  std::vector<std::string> progress(const InvokeResult& r) const {
    std::vector<std::string> out;
    for (const auto& e : r.events) out.push_back(e.name + " " + e.payload.dump());
    return out;
  }
  // The run id goes in without escaping, so tests must use plain ids.
  std::string progress_event(std::uint64_t processed, std::uint64_t total, const std::string& run) const {
    return R"(vault_integrity_progress {"vault_id":)" + std::to_string(vault) + R"(,"run_id":")" + run +
           R"(","processed_objects":)" + std::to_string(processed) + R"(,"total_objects":)" + std::to_string(total) +
           "}";
  }

  fs::path a, b;
  std::uint64_t vault = 0;
};

TEST_F(RepairCommands, ADeletedNodeAndADamagedBlobAreBothRestored) {
  add_file("one.txt", 300);
  add_file("two.txt", 5000);
  const auto nodes = with_prefix(a, "n/");
  const auto blobs = with_prefix(a, "o/");
  ASSERT_EQ(nodes.size(), 3u);  // the root folder and two files
  ASSERT_EQ(blobs.size(), 2u);
  EXPECT_EQ(with_prefix(b, "n/"), nodes);

  // The clean vault of the encrypted local pad verifies as it is.
  InvokeResult clean = call("vault_repair_integrity", {{"vaultId", vault}, {"runId", "run-0"}});
  EXPECT_EQ(ok_text(clean), result_json(true, false, {}));
  // One event for each object: 3 nodes and 2 blobs.
  ASSERT_EQ(clean.events.size(), 5u);

  // Takes some node other than the root folder's. The size check above guarantees there is one, so
  // the iterator can be dereferenced.
  const fs::path file_node = *std::find_if(nodes.begin(), nodes.end(), [&](const fs::path& rel) {
    return rel != fs::relative(node_path(store(a), kRootDirId), store(a));
  });
  const auto node_bytes = slurp(store(b) / file_node);
  // The two faults lie in opposite locations, a node gone from b and a blob cut short in a, so one
  // run has to copy in both directions and neither folder can serve as the single good source.
  fs::remove(store(b) / file_node);
  const auto blob_bytes = slurp(store(a) / blobs[1]);
  auto damaged = blob_bytes;
  // Losing its last 7 bytes leaves the blob in place but wrong, so it must be reported as damaged
  // and not as missing.
  damaged.resize(damaged.size() - 7);
  spit(store(a) / blobs[1], damaged);

  InvokeResult r = call("vault_repair_integrity", {{"vaultId", vault}, {"runId", "run-7"}});
  // One line for each location and kind of fault, with a before b.
  EXPECT_EQ(ok_text(r), result_json(true, true,
                                    {"1 or more files were damaged on a and were restored from b.",
                                     "1 or more files were missing on b and were restored from a."}));
  std::vector<std::string> want;
  // Progress counts the objects looked at, not those mended: the healthy ones are in the 5 as
  // well.
  for (int i = 1; i <= 5; ++i) want.push_back(progress_event(i, 5, "run-7"));
  EXPECT_EQ(progress(r), want);
  // The restored files must equal the saved bytes exactly; an equivalent file encrypted anew would
  // not do.
  EXPECT_EQ(slurp(store(b) / file_node), node_bytes);
  EXPECT_EQ(slurp(store(a) / blobs[1]), blob_bytes);
  EXPECT_EQ(test::store_files_under(store(a)), test::store_files_under(store(b)));

  // A second run finds nothing left to do, so the first one's repairs hold.
  EXPECT_EQ(ok_text(call("vault_repair_integrity", {{"vaultId", vault}, {"runId", "run-8"}})),
            result_json(true, false, {}));
  EXPECT_EQ(runner_.finish(), 0);
}

TEST_F(RepairCommands, AnEmptyVaultAnswersOkWithOneEmptyEvent) {
  // The root node is the sole object of a new vault. It has to go from both locations, or the
  // repair would bring it back from the other one.
  for (const fs::path& loc : {a, b}) fs::remove(node_path(store(loc), kRootDirId));
  InvokeResult r = call("vault_repair_integrity", {{"vaultId", vault}, {"runId", "empty"}});
  EXPECT_EQ(ok_text(r), result_json(true, false, {}));
  // Even with nothing to check, one event of 0 out of 0 is sent, so a listener hears from the run.
  EXPECT_EQ(progress(r), std::vector<std::string>{progress_event(0, 0, "empty")});
  EXPECT_EQ(ok_text(call("vault_repair_missing", {{"vaultId", vault}})), result_json(true, false, {}));
  EXPECT_EQ(runner_.finish(), 0);
}

TEST_F(RepairCommands, TheMissingRepairCopiesWhatALocationLacks) {
  add_file("one.txt", 10);
  const auto blobs = with_prefix(a, "o/");
  ASSERT_EQ(blobs.size(), 1u);
  const auto bytes = slurp(store(a) / blobs[0]);
  fs::remove(store(a) / blobs[0]);
  InvokeResult r = call("vault_repair_missing", {{"vaultId", vault}});
  EXPECT_EQ(ok_text(r), result_json(true, true, {"1 or more files were missing on a and were restored from b."}));
  // Unlike the integrity repair, this one reports no progress.
  EXPECT_TRUE(r.events.empty());
  EXPECT_EQ(slurp(store(a) / blobs[0]), bytes);
  EXPECT_EQ(runner_.finish(), 0);
}

TEST_F(RepairCommands, ALinkAtAShardFolderOfTheTargetGetsNothingWrittenOutside) {
  add_file("one.txt", 10);
  add_file("two.txt", 20);
  // A shard folder other than the root node's.
  const auto nodes = with_prefix(a, "n/");
  // The root node's shard is left out, so that the folder replaced below holds file nodes and the
  // root stays readable in both locations.
  const fs::path root_shard = fs::relative(node_path(store(a), kRootDirId), store(a)).parent_path();
  auto picked =
      std::find_if(nodes.begin(), nodes.end(), [&](const fs::path& rel) { return rel.parent_path() != root_shard; });
  ASSERT_NE(picked, nodes.end());
  const fs::path shard = picked->parent_path();
  // Both files may share the shard. Each node in it is refused separately, so this count is the
  // number of summaries to expect.
  const auto in_shard =
      std::count_if(nodes.begin(), nodes.end(), [&](const fs::path& rel) { return rel.parent_path() == shard; });
  // The real folder must go first, since a symlink cannot be created over an existing path.
  fs::remove_all(store(b) / shard);
  const fs::path outside = location("outside");
  fs::create_symlink(outside, store(b) / shard);

  const std::string link = (store(b) / shard).string();
  InvokeResult r = call("vault_repair_integrity", {{"vaultId", vault}, {"runId", "r"}});
  ASSERT_TRUE(r.ok) << r.err.value_or("");
  const std::string refused = "Integrity repair: could not create directory '" + link +
                              "' for location 'b': not following symbolic link '" + link + "'";
  // The command itself succeeds and reports the trouble in its body. Nothing is unrecoverable,
  // because a still holds good copies, and nothing counts as repaired. With two nodes in the shard
  // the same sentence appears twice.
  EXPECT_EQ(ok_text(r), InvokeJson({{"ok", false},
                                    {"had_repairs", false},
                                    {"unrecoverable_objects", 0},
                                    {"internal_error", nullptr},
                                    {"summaries", std::vector<std::string>(in_shard, refused)}})
                            .dump());
  InvokeResult missing = call("vault_repair_missing", {{"vaultId", vault}});
  ASSERT_TRUE(missing.ok) << missing.err.value_or("");
  // The missing-only repair refuses the link too, under a prefix of its own.
  EXPECT_EQ((*missing.ok)["summaries"][0].get<std::string>(),
            "Integrity repair (missing-only): could not create directory '" + link +
                "' for location 'b': not following symbolic link '" + link + "'");
  EXPECT_FALSE((*missing.ok)["ok"].get<bool>());
  // The folder behind the link stays empty after both repairs, and the link is neither followed
  // nor replaced by a real folder.
  EXPECT_EQ(files_under(outside), std::vector<fs::path>{});
  EXPECT_TRUE(fs::is_symlink(store(b) / shard));
  EXPECT_EQ(runner_.finish(), 0);
}

}  // namespace
}  // namespace qs
