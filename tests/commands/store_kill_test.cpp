// The import of a folder of files into a vault on two locations, and the
// restoring of one location's missing files, each crashed at each of their
// writes: a runner is told to kill itself (SIGKILL) when the write-fault
// hook is asked about its step number k, and runs the command; k goes up
// until the command runs to its end. After every crash each location holds
// whole files only: a file node's blob is there beside it, a file at both
// locations is the same bytes at both, and a fresh runner decrypts every
// file of the tree to its source's bytes.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "runner_fixture.hpp"
#include "support/file_helpers.hpp"
#include "vault/objects/store_layout.hpp"

namespace qs {
namespace {

namespace fs = std::filesystem;
using test::err_text;
using test::files_under;
using test::InvokeClient;
using test::InvokeJson;
using test::InvokeResult;
using test::slurp;
using test::spit;

class StoreKills : public test::RunnerTest {
 protected:
  test::InvokeEnv same_environment() const {
    return {{"QUILLSTAVE_TEST_VOLUMES", ""},
            {"QUILLSTAVE_DEMO_ROOT", demo_root().string()},
            {"QUILLSTAVE_SECRET_STORE", "file"}};
  }

  // The source: files of several sizes (an empty one, one of several
  // blocks) in a folder and a subfolder, each name once.
  fs::path write_sources() {
    const fs::path top = location("src") / "docs";
    const std::map<std::string, std::size_t> sizes = {{"empty.txt", 0}, {"one.bin", 70'000}, {"sub/two.bin", 5000}};
    std::uint8_t seed = 1;
    for (const auto& [rel, size] : sizes) {
      std::vector<std::uint8_t> bytes(size);
      for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + seed);
      fs::create_directories((top / rel).parent_path());
      spit(top / rel, bytes);
      sources_[fs::path(rel).filename().string()] = bytes;
      ++seed;
    }
    return top;
  }

  std::uint64_t new_vault(InvokeClient& runner, const fs::path& a, const fs::path& b) {
    InvokeJson locs = InvokeJson::array();
    for (const fs::path& l : {a, b})
      locs.push_back({{"kind", 0}, {"locator", l.string()}, {"display_name", l.filename().string()}, {"active", true}});
    InvokeResult r = runner.call("create_vault_cmd", {{"req", {{"name", "Kills"}, {"locations", locs}}}});
    EXPECT_TRUE(r.ok) << err_text(r);
    return r.ok ? (*r.ok)["vault_id"].get<std::uint64_t>() : 0;
  }

  // Runs the command in a runner that kills itself at write k (after
  // `prepare`, whose writes do not count): whether it ran to its end.
  bool run_killed_at(std::uint64_t k, const std::function<void(InvokeClient&)>& prepare, const std::string& command,
                     const InvokeJson& args) {
    InvokeClient runner(same_environment());
    EXPECT_TRUE(runner.call("enable_demo_mode_cmd").ok);
    prepare(runner);
    EXPECT_TRUE(runner.call("test_kill_at_write", {{"after", k}}).ok);
    bool finished = false;
    try {
      InvokeResult r = runner.call(command, args);
      EXPECT_TRUE(r.ok) << err_text(r);
      finished = true;
    } catch (const std::runtime_error&) {
      // The runner died inside the command.
    }
    const int status = runner.finish();
    if (finished) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    } else {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    }
    return finished;
  }

  // The node and blob files of a vault folder, relative.
  static std::set<fs::path> store_objects(const fs::path& vault) {
    std::set<fs::path> out;
    for (const fs::path& rel : files_under(vault))
      if (rel.extension() == ".node" || rel.extension() == ".blob") out.insert(rel);
    return out;
  }

  // Every file node's blob folder holds a blob (the node's header says its
  // kind in the clear: byte 5, 2 for a file).
  static void expect_no_node_without_blob(const fs::path& vault) {
    for (const fs::path& rel : store_objects(vault)) {
      if (rel.extension() != ".node") continue;
      const auto bytes = slurp(vault / rel);
      ASSERT_GT(bytes.size(), 5u) << rel;
      if (bytes[5] != 2) continue;
      const std::string id = rel.stem().string();
      const fs::path blobs = vault / "o" / id.substr(0, 2) / id.substr(2, 2) / id;
      bool has_blob = false;
      if (fs::is_directory(blobs))
        for (const auto& e : fs::directory_iterator(blobs)) has_blob |= e.path().extension() == ".blob";
      EXPECT_TRUE(has_blob) << "node " << rel << " without its blob in " << vault;
    }
  }

  // A file at both locations is the same bytes at both.
  static void expect_same_where_both(const fs::path& a, const fs::path& b) {
    for (const fs::path& rel : store_objects(b))
      if (fs::exists(a / rel)) {
        EXPECT_EQ(slurp(a / rel), slurp(b / rel)) << rel;
      }
  }

  // The files a fresh runner decrypts out of the vault, each the bytes of
  // the source of its name; their names.
  std::set<std::string> decrypted_files(std::uint64_t vault, const fs::path& dest) {
    InvokeClient fresh(same_environment());
    EXPECT_TRUE(fresh.call("enable_demo_mode_cmd").ok);
    InvokeResult r = fresh.call("decrypt_vault_objects",
                                {{"vaultId", vault}, {"fileObjectIdsHex", {"1"}}, {"destPath", dest.string()}});
    EXPECT_TRUE(r.ok) << err_text(r);
    std::set<std::string> names;
    for (const fs::path& rel : files_under(dest)) {
      const std::string name = rel.filename().string();
      EXPECT_TRUE(sources_.contains(name)) << rel;
      if (!sources_.contains(name)) continue;
      EXPECT_EQ(slurp(dest / rel), sources_[name]) << rel;
      names.insert(name);
    }
    return names;
  }

  std::map<std::string, std::vector<std::uint8_t>> sources_;
};

TEST_F(StoreKills, AnImportCrashedAtAnyWriteLeavesEachFileWholeOrAbsent) {
  enable_local_pad();
  const fs::path src = write_sources();
  std::uint64_t k = 0;
  for (bool finished = false; !finished; ++k) {
    SCOPED_TRACE(testing::Message() << "killed before write " << k);
    const fs::path a = location(fmt::format("k{}-a", k)), b = location(fmt::format("k{}-b", k));
    std::uint64_t vault = 0;
    InvokeJson args = {{"paths", {src.string()}}};
    finished = run_killed_at(
        k,
        [&](InvokeClient& r) {
          vault = new_vault(r, a, b);
          args["vaultId"] = vault;
        },
        "import_into_vault", args);
    ASSERT_NE(vault, 0u);
    for (const fs::path& l : {a, b}) expect_no_node_without_blob(vault_folder(l, vault));
    expect_same_where_both(vault_folder(a, vault), vault_folder(b, vault));
    const std::set<std::string> found = decrypted_files(vault, location(fmt::format("k{}-out", k)));
    if (finished) {
      EXPECT_EQ(found.size(), sources_.size());
    }
    if (HasFailure()) return;
  }
  EXPECT_GT(k, 24u) << "every write was crashed once";
}

TEST_F(StoreKills, ARepairCrashedAtAnyWriteLeavesOnlyWholeCopies) {
  enable_local_pad();
  const fs::path src = write_sources();
  const fs::path a = location("a"), b = location("b");
  std::uint64_t vault = 0;
  {
    InvokeClient setup(same_environment());
    ASSERT_TRUE(setup.call("enable_demo_mode_cmd").ok);
    vault = new_vault(setup, a, b);
    ASSERT_TRUE(setup.call("import_into_vault", {{"vaultId", vault}, {"paths", {src.string()}}}).ok);
  }
  const fs::path va = vault_folder(a, vault), vb = vault_folder(b, vault);
  const std::set<fs::path> all = store_objects(va);
  ASSERT_EQ(all, store_objects(vb));
  std::uint64_t k = 0;
  for (bool finished = false; !finished; ++k) {
    SCOPED_TRACE(testing::Message() << "killed before write " << k);
    fs::remove_all(vb / "n");
    fs::remove_all(vb / "o");
    finished = run_killed_at(k, [](InvokeClient&) {}, "vault_repair_missing", {{"vaultId", vault}});
    expect_no_node_without_blob(vb);
    expect_same_where_both(va, vb);
    if (finished) {
      EXPECT_EQ(store_objects(vb), all);
    }
    if (HasFailure()) return;
  }
  EXPECT_GT(k, all.size()) << "every write was crashed once";
}

}  // namespace
}  // namespace qs
