// Two running programs on one vault at once: two command runners that share
// the key drive and the locations, sending their changes at the same moment.
// The vault's lock holds across processes, so the changes come one after the
// other, each checked against what the other left.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "commands/runner_fixture.hpp"
#include "support/test_ids.hpp"
#include "vault_ops/vault_ops_fixture.hpp"

namespace qs {
namespace {

namespace fs = std::filesystem;
using test::err_text;
using test::id_hex;
using test::InvokeClient;
using test::InvokeJson;
using test::InvokeResult;

// Holds two runners over one key drive and one vault with two locations. The base class's runner
// creates the vault and other_ joins in by its id. Nodes are checked by opening them from disk
// with keys_, so neither runner's view of the vault is relied on.
class TwoRunners : public test::RunnerTest {
 protected:
  TwoRunners() : RunnerTest({"usb"}) {
    // The key file has to be on the volume before either runner scans for it.
    fs::create_directories(volume("usb"));
    key_ = test::write_key_file(volume("usb") / ".USBKEY01.dat", {});
    keys_ = *IntegrityKeys::derive(key_.tail());
    // The second runner gets the same volume and demo root as the first, which is what makes both
    // work on the same key drive and files.
    other_ = std::make_unique<InvokeClient>(test::InvokeEnv{{"QUILLSTAVE_TEST_VOLUMES", volume("usb").string()},
                                                            {"QUILLSTAVE_DEMO_ROOT", demo_root().string()},
                                                            {"QUILLSTAVE_SECRET_STORE", "file"}});
    // Each runner scans for itself: what one has found is not known to the other.
    EXPECT_TRUE(call("dongle_scan_now").ok);
    EXPECT_TRUE(other_->call("dongle_scan_now").ok);
    a_ = location("primary");
    b_ = location("mirror");
    InvokeJson locs = InvokeJson::array();
    for (const fs::path& l : {a_, b_})
      locs.push_back({{"kind", 0}, {"locator", l.string()}, {"display_name", "x"}, {"active", true}});
    InvokeResult r = call("create_vault_cmd", {{"req", {{"name", "v"}, {"locations", locs}}}});
    EXPECT_TRUE(r.ok) << err_text(r);
    // A constructor cannot use ASSERT, so after a failure the id stays 0 and the tests go on to
    // fail on it.
    v_ = r.ok ? (*r.ok)["vault_id"].get<std::uint64_t>() : 0;
  }

  // The command answers with the id as hex text, hence base 16. A failed create gives 0.
  std::uint64_t folder_id(const std::string& name) {
    InvokeResult r = call("create_vault_folder", {{"vaultId", v_}, {"name", name}});
    EXPECT_TRUE(r.ok) << err_text(r);
    return r.ok ? std::stoull(r.ok->get<std::string>(), nullptr, 16) : 0;
  }
  // Builds the raw request line for send_line. With call the test would wait for one answer before
  // sending the next command, and the two would not meet.
  static std::string request(std::string_view cmd, const InvokeJson& args) {
    return InvokeJson{{"cmd", cmd}, {"args", args}}.dump();
  }
  InvokeJson move_args(std::uint64_t id, std::uint64_t parent) const {
    return {{"vaultId", v_},
            {"changes", {{{"file_object_id_hex", id_hex(id)}, {"parent_object_id_hex", id_hex(parent)}}}}};
  }
  // Reads the node at one location directly. A node that cannot be read gives 0, which differs
  // from kRootDirId, so it cannot pass for a folder at the top level.
  std::uint64_t parent_at(const fs::path& loc, std::uint64_t id) {
    auto node = test::read_dir_node(*keys_, loc, v_, id);
    EXPECT_TRUE(node) << loc << " " << id_hex(id);
    return node ? node->parent_object_id : 0;
  }

  test::TestKeyFile key_;
  std::unique_ptr<IntegrityKeys> keys_;
  std::unique_ptr<InvokeClient> other_;
  fs::path a_, b_;
  std::uint64_t v_ = 0;
};

// Just the start of the message: the id after it depends on which move lost.
constexpr std::string_view kCycle = "cycle detected in layout involving dir ";

// Each move is fine alone, since X and Y both start at the top level. Together they would put the
// folders inside each other and cut them off from the root.
TEST_F(TwoRunners, OppositeMovesAtOnceNeverMakeALoop) {
  constexpr int kTrials = 20;
  for (int trial = 0; trial < kTrials; ++trial) {
    // A new pair for each trial, so an earlier move has no effect. The repeated names do no harm,
    // as the ids tell the folders apart.
    const std::uint64_t x = folder_id("X");
    const std::uint64_t y = folder_id("Y");
    // Both requests go out before either answer is read, so that the commands can overlap. Which
    // of them wins is left open.
    runner_.send_line(request("apply_vault_layout_changes", move_args(x, y)));
    other_->send_line(request("apply_vault_layout_changes", move_args(y, x)));
    const InvokeResult first = runner_.answer();
    const InvokeResult second = other_->answer();
    // One of them went first; the other saw its move and refused the loop.
    EXPECT_NE(first.ok.has_value(), second.ok.has_value()) << "trial " << trial;
    for (const InvokeResult* r : {&first, &second}) {
      if (r->err) {
        EXPECT_TRUE(r->err->starts_with(kCycle)) << *r->err;
      }
    }
    // Both locations are checked, since a loop in the mirror alone would also be damage.
    for (const fs::path& loc : {a_, b_}) {
      const std::uint64_t px = parent_at(loc, x);
      const std::uint64_t py = parent_at(loc, y);
      EXPECT_FALSE(px == y && py == x) << "trial " << trial << ": X and Y inside each other at " << loc;
      // One move was refused, so one folder is still at the top. If X went into Y, px is y and py
      // is kRootDirId.
      EXPECT_TRUE(px == kRootDirId || py == kRootDirId) << "trial " << trial;
    }
  }
}

// Both orders are allowed. If the import goes first, the delete takes the folder with its new
// files; if the delete goes first, the import finds no parent. A mix of the two would leave files
// whose folder is gone.
TEST_F(TwoRunners, ADeleteAgainstAnImportIntoTheFolderLeavesNoOrphan) {
  constexpr int kTrials = 12;
  constexpr int kFiles = 24;
  const fs::path source = location("source");
  std::vector<std::string> paths;
  for (int i = 0; i < kFiles; ++i) {
    const fs::path p = source / ("f" + std::to_string(i) + ".txt");
    test::spit(p, test::bytes_of("content " + std::to_string(i)));
    paths.push_back(p.string());
  }
  // Imported to the top level, outside the folder that gets deleted, so one file is known to
  // remain after each trial.
  const fs::path keep = source / "keep.txt";
  test::spit(keep, test::bytes_of("kept"));
  InvokeResult kept = call("import_into_vault", {{"vaultId", v_}, {"paths", {keep.string()}}});
  ASSERT_TRUE(kept.ok) << err_text(kept);
  for (int trial = 0; trial < kTrials; ++trial) {
    const std::uint64_t inbox = folder_id("Inbox");
    runner_.send_line(
        request("import_into_vault", {{"vaultId", v_}, {"paths", paths}, {"parentObjectIdHex", id_hex(inbox)}}));
    // A pause of 0 to 3 milliseconds shifts the moment the delete arrives, so the trials meet the
    // import at different points.
    std::this_thread::sleep_for(std::chrono::milliseconds(trial % 4));
    other_->send_line(request("delete_vault_objects", {{"vaultId", v_}, {"fileObjectIdsHex", {id_hex(inbox)}}}));
    const InvokeResult imported = runner_.answer();
    const InvokeResult deleted = other_->answer();
    // The delete must succeed in either order, because the folder was made before both requests.
    // The import may fail, but with this one message.
    ASSERT_TRUE(deleted.ok) << err_text(deleted);
    if (imported.err) {
      EXPECT_EQ(*imported.err, "parent folder not found: " + id_hex(inbox));
    }

    // Every node's folder is there, and every file the tree lists decrypts.
    InvokeResult tree = call("get_vault_tree", {{"vaultId", v_}});
    ASSERT_TRUE(tree.ok) << err_text(tree);
    // The ids are gathered in a pass of their own, since the tree is sorted by name and a parent
    // can come after its child.
    std::set<std::uint64_t> ids;
    std::vector<std::string> files;
    for (const auto& n : *tree.ok) ids.insert(n["data"]["file_object_id"].get<std::uint64_t>());
    for (const auto& n : *tree.ok) {
      const std::uint64_t parent = n["data"]["parent_object_id"].get<std::uint64_t>();
      EXPECT_TRUE(parent == kRootDirId || ids.contains(parent)) << "trial " << trial << ": " << n.dump();
      if (n["data"]["object_type"] == 0) files.push_back(id_hex(n["data"]["file_object_id"].get<std::uint64_t>()));
    }
    EXPECT_EQ(files.size(), 1u) << "trial " << trial << ": the folder went, and with it every file in it";
    // A new output folder per trial keeps the decrypted names from clashing with those of the
    // trial before.
    const fs::path out = location("out" + std::to_string(trial));
    InvokeResult decrypted =
        call("decrypt_vault_objects", {{"vaultId", v_}, {"fileObjectIdsHex", files}, {"destPath", out.string()}});
    ASSERT_TRUE(decrypted.ok) << err_text(decrypted);
    ASSERT_EQ(decrypted.ok->size(), files.size());
    // The command can be checked as a whole and file by file; here the entry of each file must
    // report success too.
    for (const auto& e : *decrypted.ok) EXPECT_EQ(e["ok"], true) << e.dump();
  }
}

}  // namespace
}  // namespace qs
