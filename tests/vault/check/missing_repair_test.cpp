/*
 * Runs the quick repair that fills gaps between storage locations by file name alone, without
 * judging whether the content is good. The tests place files with put, call missing_run() and
 * compare the result with what then lies in each location. They pin which files under n and o take
 * part, that something already standing at a target is never replaced, and that a failure is
 * reported while the other copies go on.
 */
#include "vault/check/missing_repair.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "base/io_error.hpp"
#include "vault/store_objects_fixture.hpp"

namespace qs {
namespace {

namespace fs = std::filesystem;
using test::slurp;
using vault_test::names_in;
using vault_test::WriteFaultScope;

class MissingRepair : public vault_test::StoreObjectsTest {
 protected:
  // Member initialisers run after the base class is built, so location() can already use the
  // fixture's folder here.
  fs::path a = location("a");
  fs::path b = location("b");
};

// Files that are no valid objects are used on purpose: copying them unchanged shows that content
// plays no part. What counts is the place below n or o and the extension.
TEST_F(MissingRepair, EveryFileOneLocationLacksIsCopiedAsItIs) {
  id = create_vault({a, b});
  const std::vector<std::uint8_t> junk = {'j', 'u', 'n', 'k'};
  put(a, node_rel(kRootDirId), dir_node(kRootDirId, ""));
  put(b, node_rel(kRootDirId), dir_node(kRootDirId, ""));
  put(b, node_rel(0x77), junk);                // only on b, not even a node: copied to a
  put(a, "o/aa/bb/cc/dd/ee/deep.BLOB", junk);  // any depth, any case of the extension
  put(b, "n/loose.node", junk);                // directly in n: not a node file
  put(b, "n/ab/notes.txt", junk);              // not a node file
  put(b, "sys/metadata.dat", junk);            // sys is never listed
  put(a, "n/ab/00000000000000ab.node", junk);
  // Unlike the integrity check, this repair compares names exactly. The two spellings are two
  // files, each missing on the other side, so both locations end up with both.
  put(b, "n/ab/00000000000000AB.node", junk);  // another name: both go both ways

  const IntegrityRunResult r = missing_run();
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.had_repairs);
  EXPECT_EQ(r.unrecoverable_objects, 0u);
  // Two files go each way: node 0x77 and the upper-case AB to a, the deep blob and the lower-case
  // ab to b. Each direction still gives a single line.
  EXPECT_EQ(r.summaries, (std::vector<std::string>{"1 or more files were missing on a and were restored from b.",
                                                   "1 or more files were missing on b and were restored from a."}));
  EXPECT_EQ(slurp(vault_at(a) / node_rel(0x77)), junk);
  EXPECT_EQ(slurp(vault_at(b) / "o/aa/bb/cc/dd/ee/deep.BLOB"), junk);
  EXPECT_EQ(names_in(vault_at(a) / "n/ab"),
            (std::vector<std::string>{"00000000000000AB.node", "00000000000000ab.node"}));
  EXPECT_EQ(names_in(vault_at(b) / "n/ab"),
            (std::vector<std::string>{"00000000000000AB.node", "00000000000000ab.node", "notes.txt"}));
  EXPECT_FALSE(fs::exists(vault_at(a) / "n/loose.node"));
  EXPECT_FALSE(fs::exists(vault_at(a) / "sys/metadata.dat"));
  EXPECT_TRUE(events.events().empty()) << "no progress events";

  const IntegrityRunResult again = missing_run();
  EXPECT_EQ(to_json(again).dump(),
            R"({"ok":true,"had_repairs":false,"unrecoverable_objects":0,"internal_error":null,"summaries":[]})");
}

// Both nodes exist only on a, and b has a link in the way of each: once at the file itself, once
// at its folder.
TEST_F(MissingRepair, WhatStandsAtATargetIsLeftAndLinksAreNeverFollowed) {
  id = create_vault({a, b});
  const std::vector<std::uint8_t> bytes = {1, 2, 3};
  put(a, node_rel(5), bytes);
  // The top byte of the id picks the folder, so this node belongs in n/66, which is a link on b.
  put(a, node_rel(0x6600000000000000), bytes);
  fs::create_directories(vault_at(b) / "n/00");
  // A plain exists() follows the link and answers no, which would start a copy. The entry itself
  // has to be looked at for the target to count as taken.
  fs::create_symlink(dir / "nowhere", vault_at(b) / node_rel(5));  // a dangling link is not "absent"
  const fs::path outside = location("outside");
  fs::create_symlink(outside, vault_at(b) / "n/66");

  const IntegrityRunResult r = missing_run();
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.had_repairs);
  // Only the linked folder is an error. The link at node 5 counts as present and is passed over
  // without a word.
  EXPECT_EQ(r.summaries, std::vector<std::string>{"Integrity repair (missing-only): could not create directory '" +
                                                  (vault_at(b) / "n/66").string() +
                                                  "' for location 'b': "
                                                  "not following symbolic link '" +
                                                  (vault_at(b) / "n/66").string() + "'"});
  EXPECT_TRUE(fs::is_symlink(vault_at(b) / node_rel(5)));
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
  EXPECT_EQ(names_in(outside), std::vector<std::string>{});
}

TEST_F(MissingRepair, FailuresAreReportedAndTheRestGoesOn) {
  const fs::path c = location("c");
  id = create_vault({a, b, c});
  put(a, node_rel(5), {1});
  put(a, node_rel(6), {2});
  fs::create_directories(vault_at(c));
  test::spit(vault_at(c) / "n", std::vector<std::uint8_t>{1});
  std::error_code ec;
  fs::create_directories(vault_at(c) / "n", ec);
  ASSERT_TRUE(ec);
  {
    // Limits the fault to this block. The three summaries are the preparation of c and one failed
    // copy to b for each of the two nodes, so the first failure does not end the run.
    WriteFaultScope faults({WriteStep::TmpRename});
    const IntegrityRunResult r = missing_run();
    EXPECT_FALSE(r.ok);
    ASSERT_EQ(r.summaries.size(), 3u);
    EXPECT_EQ(r.summaries[0], "Integrity repair (missing-only): could not prepare Stage 1 directory '" +
                                  (vault_at(c) / "n").string() + "' for location 'c': " + ec.message());
    EXPECT_EQ(r.summaries[1], "Integrity repair (missing-only): failed to copy '" + node_rel(5).string() + "' from '" +
                                  (vault_at(a) / node_rel(5)).string() + "' to '" +
                                  (vault_at(b) / node_rel(5)).string() + "' for location 'b': " + errno_text(EIO));
    EXPECT_EQ(names_in(vault_at(b) / "n/00"), std::vector<std::string>{});
  }
  remove_drives();
  EXPECT_EQ(missing_run().internal_error, "no MASTER key dongle available");
  // The key has to be back before the locations are taken away, or the run would stop at the
  // missing dongle again.
  put_drive(DongleRoleKind::Master);
  for (const fs::path& loc : {a, b, c}) fs::remove_all(loc);
  EXPECT_EQ(missing_run().internal_error, "No active and online storage locations are available for this vault.");
}

}  // namespace
}  // namespace qs
