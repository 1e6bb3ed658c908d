/*
 * Runs the integrity check of a vault whose objects are copied to several storage locations, then
 * compares what was repaired, removed, reported or left alone. A test creates the vault first,
 * because the objects it builds carry the vault's id, then places good or damaged copies with put
 * and starts the check through run(). The result is judged from the returned IntegrityRunResult,
 * from the files on disk and, in some tests, from the progress events. CopyVerdicts skips the run
 * and calls the checks of a single copy directly, which pins the exact error text for one kind of
 * damage at a time.
 */
#include "vault/check/integrity_repair.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/fd.hpp"
#include "base/io_error.hpp"
#include "vault/catalogue/vdir_ops.hpp"
#include "vault/check/store_files.hpp"
#include "vault/second_factor/auth_blob.hpp"
#include "vault/store_objects_fixture.hpp"

namespace qs {
namespace {

namespace fs = std::filesystem;
using test::slurp;
using vault_test::names_in;
using vault_test::WriteFaultScope;

class IntegrityRepair : public vault_test::StoreObjectsTest {
 protected:
  // Spells out the whole event as text, so a changed field name, field order or number breaks the
  // comparison. The run id is fixed as run-1, and the tests compare complete events only after
  // their first run.
  std::string progress_event(std::uint64_t processed, std::uint64_t total) const {
    return R"(vault_integrity_progress {"vault_id":)" + std::to_string(id) +
           R"(,"run_id":"run-1","processed_objects":)" + std::to_string(processed) + R"(,"total_objects":)" +
           std::to_string(total) + "}";
  }
  IntegrityRunResult run() { return integrity_run(); }
};

// One run meets whole, missing, damaged and unrecoverable objects together. The source of a repair
// is the first location in order that holds a good copy: the blob damaged on a has to come from b,
// while b and c are served from a.
TEST_F(IntegrityRepair, RestoresMissingAndDamagedCopiesFromTheLowestGoodOne) {
  const fs::path a = location("a"), b = location("b"), c = location("c");
  id = create_vault({a, b, c});
  const auto root = dir_node(kRootDirId, "");
  const auto x_node = file_node(0x1111, 0x21, 50);
  const auto x_blob = blob(0x1111, 0x21, 50);
  const auto d_node = dir_node(0xd0);
  const auto y_node = dir_node(0xabc);
  for (const fs::path& loc : {a, b, c}) {
    put(loc, node_rel(kRootDirId), root);
    put(loc, node_rel(0x1111), x_node);
    put(loc, blob_rel(0x1111, 0x21), x_blob);
  }
  fs::remove(vault_at(b) / node_rel(0x1111));  // missing on b
  // The damage goes into a copy, since x_blob itself is needed later as the expected content of
  // the repaired file.
  auto short_blob = x_blob;
  short_blob.pop_back();
  put(a, blob_rel(0x1111, 0x21), short_blob);  // damaged on a: restored from b
  put(a, node_rel(0xd0), d_node);
  put(b, node_rel(0xd0), d_node);
  auto bad_d = d_node;
  bad_d[40] ^= 1;
  // An object is known by its file name and not by its folder, so this file counts as the damaged
  // copy of d0 on c. The repair writes the good copy to the regular place and removes this one;
  // otherwise c would end up with two files for one object.
  put(c, "n/zz/00000000000000d0.node", bad_d);  // damaged on c, under another shard
  put(a, node_rel(0xabc), y_node);
  // Names are matched without regard to case. Location b therefore has object abc already, and
  // only c is missing it.
  put(b, "n/00/0000000000000ABC.NODE", y_node);  // the same object, upper-case name
  auto bad_z = dir_node(0xeee);
  bad_z[30] ^= 1;
  // Locations a and b lack eee as well, yet no summary calls it missing there: with no good copy
  // there is nothing to restore from, so the object is reported once as unrecoverable.
  put(c, node_rel(0xeee), bad_z);  // no good copy anywhere

  const IntegrityRunResult r = run();
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.had_repairs);
  EXPECT_EQ(r.unrecoverable_objects, 1u);
  EXPECT_EQ(r.internal_error, std::nullopt);
  // The order of the lines is part of the expectation: unrecoverable objects come first, then the
  // repairs by target location a, b, c, with damaged before missing. Repairs of the same kind
  // between the same two locations share one line.
  EXPECT_EQ(r.summaries,
            (std::vector<std::string>{
                "Integrity check: no good copies found for object '0000000000000eee.node' on any active and online "
                "location.",
                "1 or more files were damaged on a and were restored from b.",
                "1 or more files were missing on b and were restored from a.",
                "1 or more files were damaged on c and were restored from a.",
                "1 or more files were missing on c and were restored from a.",
            }));
  std::vector<std::string> want_events;
  // Progress counts objects, not files. The 14 files placed above belong to six objects: the root
  // node, node 1111, its blob, d0, abc and eee.
  for (int i = 1; i <= 6; ++i) want_events.push_back(progress_event(i, 6));
  EXPECT_EQ(progress(), want_events);

  EXPECT_EQ(slurp(vault_at(a) / blob_rel(0x1111, 0x21)), x_blob);
  EXPECT_EQ(slurp(vault_at(b) / node_rel(0x1111)), x_node);
  EXPECT_EQ(slurp(vault_at(c) / node_rel(0xd0)), d_node);
  EXPECT_FALSE(fs::exists(vault_at(c) / "n/zz/00000000000000d0.node")) << "the damaged copy went";
  EXPECT_EQ(slurp(vault_at(c) / node_rel(0xabc)), y_node) << "copied under the lowest good copy's name";
  EXPECT_TRUE(fs::exists(vault_at(b) / "n/00/0000000000000ABC.NODE"));
  EXPECT_FALSE(fs::exists(vault_at(b) / node_rel(0xabc))) << "one object, one copy a location";

  // A second run finds only the object that has no good copy.
  const IntegrityRunResult again = run();
  // Nothing may be left to repair, which also shows that the upper-case name on b and the moved
  // copy of d0 on c are accepted as they now stand.
  EXPECT_FALSE(again.had_repairs);
  EXPECT_EQ(again.summaries.size(), 1u);
}

// With a single usable location there is no second copy to restore from, so damage can only be
// counted and reported. The intact node 5 adds to the progress total but not to the two
// unrecoverable objects.
TEST_F(IntegrityRepair, OneUsableLocationOnlyChecks) {
  const fs::path off = location("off"), b = location("b");
  id = create_vault({b}, {off});
  // The root node lies only on the inactive location. It is neither counted nor reported, which is
  // why the progress total is 3 and not 4.
  put(off, node_rel(kRootDirId), dir_node(kRootDirId, ""));
  put(b, node_rel(5), file_node(5, 6, 100));
  auto x = blob(5, 6, 100);
  // The blob header takes 64 bytes, so index 100 is byte 36 of the ciphertext. Neither the header
  // nor the file size gives this damage away; the copy has to be decrypted to find it.
  x[100] ^= 0xFF;  // ciphertext changed, length kept: the tag no longer holds
  put(b, blob_rel(5, 6), x);
  auto bad = dir_node(9);
  bad.resize(bad.size() - 1);
  put(b, node_rel(9), bad);

  const IntegrityRunResult r = run();
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.had_repairs);
  EXPECT_EQ(r.unrecoverable_objects, 2u);
  EXPECT_EQ(r.summaries,
            (std::vector<std::string>{"Integrity check: no good copies found for object "
                                      "'0000000000000005/0000000000000006.blob' (file 'f.txt') on any active and "
                                      "online location.",
                                      "Integrity check: no good copies found for object "
                                      "'0000000000000009.node' on any active and online location."}));
  EXPECT_EQ(progress(), (std::vector<std::string>{progress_event(1, 3), progress_event(2, 3), progress_event(3, 3)}));
  EXPECT_EQ(slurp(vault_at(b) / blob_rel(5, 6)), x) << "a copy without a good one is left as it is";
  EXPECT_FALSE(fs::exists(vault_at(off) / "o")) << "an inactive location is not touched";
}

// Calls the single-copy checks without a run, one kind of damage after another. The cases also fix
// the order of the checks, because the error text tells which one stopped first.
TEST_F(IntegrityRepair, CopyVerdicts) {
  const fs::path a = location("a");
  id = create_vault({a});
  const auto good_node = dir_node(3);
  const auto good_blob = blob(3, 4, 10);
  // Takes the bytes by value, so every case starts from an undamaged object and changes one thing
  // in it.
  auto with = [](std::vector<std::uint8_t> b, auto change) {
    change(b);
    return b;
  };
  struct NodeCase {
    std::vector<std::uint8_t> bytes;
    std::string error;
  } nodes[] = {
      {{'O', 'N', 'O'}, "node file too short"},
      {{'X', 'N', 'O', 'D', 1, 1}, "node magic mismatch"},
      {{'O', 'N', 'O', 'D', 1}, "node file too short for header"},
      {with(good_node, [](auto& b) { b[5] = 7; }), "unknown node kind: 7"},
      {with(good_node, [](auto& b) { b.back() ^= 1; }), "SIV decrypt: aes-siv open failed"},
  };
  put(a, node_rel(3), good_node);
  // The folder is opened once and the checks get paths relative to this descriptor. Files below it
  // can be replaced between calls, but folder has to stay alive as long as vault_fd is used.
  auto folder = open_vault_folder(vault_at(a));
  ASSERT_TRUE(folder);
  const int vault_fd = folder->get();
  const std::string node = node_rel(3).string();
  for (const auto& c : nodes) {
    put(a, node, c.bytes);
    auto v = verify_node_copy(vault_fd, node, *keys, test::test_uid());
    ASSERT_FALSE(v) << c.error;
    EXPECT_EQ(v.error(), c.error);
  }
  put(a, node, good_node);
  EXPECT_TRUE(verify_node_copy(vault_fd, node, *keys, test::test_uid()));
  EXPECT_EQ(verify_node_copy(vault_fd, "n/00/missing.node", *keys, test::test_uid()).error(),
            "read node: " + errno_text(ENOENT));
  // A node is also the node its file is named by, of this vault.
  put(a, node_rel(7), good_node);
  // The bytes of node 3 are authentic, so decryption alone would accept them under the name of
  // node 7. Only the comparison with the expected id exposes a file that was put in the wrong
  // place.
  EXPECT_EQ(authenticate_node_copy(vault_fd, node_rel(7).string(), *keys, test::test_uid(), id, 7).error(),
            "node id mismatch: expected 0000000000000007, got 0000000000000003");
  // Here the vault's id is 1, so id + 1 asks for vault 2 and the stored 1 does not match.
  EXPECT_EQ(authenticate_node_copy(vault_fd, node, *keys, test::test_uid(), id + 1, 3).error(),
            "node vault_id mismatch: expected 0000000000000002, got 0000000000000001");
  EXPECT_TRUE(authenticate_node_copy(vault_fd, node, *keys, test::test_uid(), id, 3));

  // Nothing is read through a link below the vault folder.
  fs::rename(vault_at(a) / "n/00", vault_at(a) / "n/real");
  // The link leads to the very folder that held the good node, so following it would succeed.
  // ELOOP shows that a link is refused even in the middle of the path and not just as its last
  // part.
  fs::create_symlink("real", vault_at(a) / "n/00");
  EXPECT_EQ(verify_node_copy(vault_fd, node, *keys, test::test_uid()).error(), "read node: " + errno_text(ELOOP));

  const std::string tampered = "blob decrypt failed (wrong key/nonce/aad or tampered)";
  // The header fields are checked before decryption, so a wrong id is named with both values. The
  // ids are little-endian at offsets 8, 16 and 24, and flipping the lowest bit turns 1 into 0, 3
  // into 2 and 4 into 5. Damage past those fields, including a wrong payload_len, ends in the one
  // decryption error.
  struct BlobCase {
    std::vector<std::uint8_t> bytes;
    std::string error;
  } blobs[] = {
      {std::vector<std::uint8_t>(good_blob.begin(), good_blob.begin() + 63), "BlobObject too short"},
      {with(good_blob, [](auto& b) { b[0] = 'X'; }), "BlobObject magic mismatch"},
      {with(good_blob, [](auto& b) { b[8] ^= 1; }),
       "blob vault_id mismatch: expected 0000000000000001, got 0000000000000000"},
      {with(good_blob, [](auto& b) { b[16] ^= 1; }),
       "blob file_id mismatch: expected 0000000000000003, got 0000000000000002"},
      {with(good_blob, [](auto& b) { b[24] ^= 1; }),
       "blob blob_id mismatch: expected 0000000000000004, got 0000000000000005"},
      {with(good_blob, [](auto& b) { b[64 + 3] ^= 1; }), tampered},  // ciphertext, length kept
      {with(good_blob, [](auto& b) { b.back() ^= 1; }), tampered},   // the tag
      {with(good_blob, [](auto& b) { b.push_back(0); }), tampered},
      {with(good_blob, [](auto& b) { std::fill_n(b.begin() + 32, 8, 0xFF); }), tampered},  // payload_len
  };
  const std::string blob_file = blob_rel(3, 4).string();
  // The key needs a name of its own because want keeps only a span into it; a temporary would be
  // gone before the loop below uses it.
  const auto key = payload_key(3);
  const BlobExpectation want{id, 3, 4, key.span(), test::test_uid()};
  // Seven bytes are less than the ten of the payload, so the check has to decrypt across several
  // pieces and still reach the right verdict on the tag.
  std::vector<std::uint8_t> buffer(7);  // pieces smaller than the blob
  for (const auto& c : blobs) {
    put(a, blob_file, c.bytes);
    auto v = verify_blob_copy(vault_fd, blob_file, want, buffer);
    ASSERT_FALSE(v) << c.error;
    EXPECT_EQ(v.error(), c.error);
  }
  put(a, blob_file, good_blob);
  auto v = verify_blob_copy(vault_fd, blob_file, want, buffer);
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->head.payload_len, 10u);
  // The ids match here and only the key differs. The temporary key lives until the end of this
  // full expression, so its span stays valid during the call.
  EXPECT_EQ(verify_blob_copy(vault_fd, blob_file, {id, 3, 4, payload_key(5).span(), test::test_uid()}, buffer).error(),
            tampered)
      << "another file's key";
}

// Checks both sides of the clean-up: what is removed, and what has to stay because it is recent,
// in use, not named like a temporary of the store, or cannot be judged.
TEST_F(IntegrityRepair, RemovesLeftoversNoWriterHoldsAndBlobsNoFileRefersTo) {
  const fs::path a = location("a"), b = location("b");
  id = create_vault({a, b});
  const auto old = fs::file_time_type::clock::now() - std::chrono::minutes(5);
  // A time in the future is sure to lie after the start of the run, however slowly the test gets
  // there. That stands in for a file written while the check is under way.
  const auto young = fs::file_time_type::clock::now() + std::chrono::minutes(5);
  auto at = [&](const fs::path& loc, const fs::path& rel, const std::vector<std::uint8_t>& bytes,
                fs::file_time_type when) {
    const fs::path p = put(loc, rel, bytes);
    // The time is set after the write, since writing would set it to now again.
    fs::last_write_time(p, when);
    return p;
  };
  const std::vector<std::uint8_t> some(100, 7);
  const auto current = blob(0x1111, 0x21, 50), older = blob(0x1111, 0x20, 40), lost = blob(0x77, 1, 30),
             unjudged = blob(0x88, 2, 20);
  for (const fs::path& loc : {a, b}) {
    at(loc, node_rel(0x1111), file_node(0x1111, 0x21, 50), old);
    at(loc, blob_rel(0x1111, 0x21), current, old);
    at(loc, blob_rel(0x1111, 0x20), older, old);                      // an older version: goes
    at(loc, blob_rel(0x77, 1), lost, old);                            // no node at all: goes
    // A damaged node cannot tell which blob its file uses. Blob 0x88/2 might be the current one,
    // so it is kept; removing it would lose data that a node copy found later could still refer
    // to.
    at(loc, node_rel(0x88), std::vector<std::uint8_t>(354, 1), old);  // no good copy
    at(loc, blob_rel(0x88, 2), unjudged, old);                        // so its blob stays
  }
  at(a, blob_rel(0x99, 3), blob(0x99, 3, 10), young);  // written after the run began: stays
  at(a, "n/00/.tmp.filenode.0011aabb.part", some, old);
  at(b, "o/00/00/0000000000001111/.tmp.blob-0123456789abcdef.part", some, old);
  at(b, "n/00/.tmp.dirnode.00000001.part", some, young);
  at(b, "n/00/.tmp.dirnode-x.part", some, old);                               // not of our naming
  // Old enough and named like the file that is removed from a, so the lock taken below is all that
  // keeps it.
  const fs::path held = at(a, "n/00/.tmp.dirnode.00000002.part", some, old);  // a writer at work
  UniqueFd writer(::open(held.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(writer);
  // flock belongs to the open file description, so this lock also conflicts with another open of
  // the file in the same process. It is held until writer is closed, which has to be after the
  // run.
  ASSERT_EQ(::flock(writer.get(), LOCK_EX), 0);

  const IntegrityRunResult r = run();
  // Clean-up is reported per location, temporaries before blobs. The two blobs are the older
  // version 0x20 and the one without a node, and the byte count is the sum of their whole file
  // sizes, headers included.
  EXPECT_EQ(r.summaries,
            (std::vector<std::string>{
                "Integrity check: no good copies found for object '0000000000000088.node' on any active and online "
                "location.",
                "Integrity check: removed 1 temporary file(s) that interrupted writes left on a.",
                "Integrity check: removed 2 blob file(s) (" + std::to_string(older.size() + lost.size()) +
                    " bytes) that no file refers to on a.",
                "Integrity check: removed 1 temporary file(s) that interrupted writes left on b.",
                "Integrity check: removed 2 blob file(s) (" + std::to_string(older.size() + lost.size()) +
                    " bytes) that no file refers to on b.",
            }));
  // Removing leftovers is not a repair; the flag speaks only of restored copies.
  EXPECT_FALSE(r.had_repairs);
  for (const fs::path& loc : {a, b}) {
    EXPECT_TRUE(fs::exists(vault_at(loc) / blob_rel(0x1111, 0x21)));
    EXPECT_FALSE(fs::exists(vault_at(loc) / blob_rel(0x1111, 0x20)));
    EXPECT_FALSE(fs::exists(vault_at(loc) / blob_rel(0x77, 1).parent_path())) << "its folder went with it";
    EXPECT_TRUE(fs::exists(vault_at(loc) / blob_rel(0x88, 2)));
  }
  EXPECT_TRUE(fs::exists(vault_at(a) / blob_rel(0x99, 3)));
  EXPECT_FALSE(fs::exists(vault_at(b) / blob_rel(0x99, 3))) << "what no file refers to is copied nowhere";
  EXPECT_EQ(names_in(vault_at(a) / "n/00"),
            (std::vector<std::string>{".tmp.dirnode.00000002.part", "0000000000000088.node", "0000000000001111.node"}))
      << "a temporary its writer holds stays";
  EXPECT_EQ(names_in(vault_at(b) / "n/00"),
            (std::vector<std::string>{".tmp.dirnode-x.part", ".tmp.dirnode.00000001.part", "0000000000000088.node",
                                      "0000000000001111.node"}));
  // The older blob and the temporary are both gone from this folder, and the current blob keeps
  // the folder itself alive.
  EXPECT_EQ(names_in(vault_at(b) / "o/00/00/0000000000001111"), std::vector<std::string>{"0000000000000021.blob"});
}

// One location cannot be prepared and another fails while a file is being written. Both are
// reported, and neither stops the run.
TEST_F(IntegrityRepair, FailedWritesAndUnpreparedLocationsAreReported) {
  const fs::path a = location("a"), b = location("b"), c = location("c");
  id = create_vault({a, b, c});
  const auto node = dir_node(0x42);
  put(a, node_rel(0x42), node);
  fs::create_directories(vault_at(c));
  test::spit(vault_at(c) / "o", std::vector<std::uint8_t>{1});  // o cannot be made
  std::error_code ec;
  // Provokes the same error that the run will meet, so that the expected summary can use the
  // system's own wording.
  fs::create_directories(vault_at(c) / "o", ec);
  ASSERT_TRUE(ec);

  // Makes the rename of the finished temporary fail, which is the last moment at which a copy can
  // go wrong with its bytes already written.
  WriteFaultScope faults({WriteStep::TmpRename});
  const IntegrityRunResult r = run();
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.had_repairs);
  const fs::path source = vault_at(a) / node_rel(0x42);
  const fs::path target = vault_at(b) / node_rel(0x42);
  // Location c appears only with its preparation error. No copy to it is tried, although it lacks
  // the node too.
  EXPECT_EQ(r.summaries,
            (std::vector<std::string>{
                "Integrity check: could not prepare Stage 1 directory '" + (vault_at(c) / "o").string() +
                    "' for location 'c': " + ec.message(),
                "Integrity repair: failed to copy object '0000000000000042.node' from '" + source.string() + "' to '" +
                    target.string() + "' for location 'b': " + errno_text(EIO),
            }));
  EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{}) << "no temporary file is left";
}

// A vault without objects is in order, while a vault without locations or without a key is an
// error of the run itself. In the last two cases internal_error is set and the summaries stay
// empty.
TEST_F(IntegrityRepair, ARunThatCannotStartSendsOneEmptyEvent) {
  const fs::path a = location("a");
  id = create_vault({a});
  IntegrityRunResult empty = run();
  EXPECT_TRUE(empty.ok);
  EXPECT_EQ(empty.summaries, std::vector<std::string>{});
  EXPECT_EQ(progress(), std::vector<std::string>{progress_event(0, 0)});
  EXPECT_EQ(to_json(empty).dump(),
            R"({"ok":true,"had_repairs":false,"unrecoverable_objects":0,"internal_error":null,"summaries":[]})");

  fs::remove_all(a);
  const IntegrityRunResult offline = run();
  EXPECT_EQ(to_json(offline).dump(),
            R"({"ok":false,"had_repairs":false,"unrecoverable_objects":0,"internal_error":"No active and online )"
            R"(storage locations are available for this vault.","summaries":[]})");
  remove_drives();
  // Location a is still gone at this point, but the error names the dongle: the key is looked for
  // before the locations.
  EXPECT_EQ(run().internal_error, "no MASTER key dongle available");
  // Events add up over the runs: one from the empty vault, one from the offline run and one from
  // the run without a key.
  EXPECT_EQ(progress().size(), 3u);
}

// The same three locations are checked in three states: protection off, protection on with one
// good auth blob, and protection on with none that opens.
TEST_F(IntegrityRepair, GivesAProtectedVaultItsAuthBlobBackWhereItWentMissing) {
  const fs::path a = location("a"), b = location("b"), c = location("c");
  id = create_vault({a, b, c});
  const auto root = dir_node(kRootDirId, "");
  for (const fs::path& loc : {a, b, c}) put(loc, node_rel(kRootDirId), root);
  auto sealed = seal_totp_secret(test::known_bytes(20, 3), tail(), id, true);
  ASSERT_TRUE(sealed);
  // Kept as plain bytes, because a restored blob has to be an exact copy and not a newly sealed
  // one.
  const auto copy = *serialize_auth_blob(*sealed);
  const fs::path rel = fs::path("sys") / auth_blob_file_name(tail(), id);
  put(b, rel, copy);                                // a: none, b: good
  put(c, rel, std::vector<std::uint8_t>{1, 2, 3});  // c: damaged, left alone

  // Without the flag the vault is open: whatever copies an interrupted
  // removal left stay where they are.
  IntegrityRunResult r = run();
  EXPECT_TRUE(r.ok);
  EXPECT_FALSE(r.had_repairs);
  EXPECT_FALSE(fs::exists(vault_at(a) / rel));

  // From here on the vault asks for its second factor, so a missing auth blob now matters to the
  // check.
  ASSERT_TRUE(set_vdir_auth_flags(test::key_at(drive.key_path), drive.log_path, id, false, true));
  r = run();
  // The damaged blob on c does not spoil the result. One readable copy is enough, and only
  // locations without the file are given one.
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.had_repairs);
  EXPECT_EQ(r.summaries, std::vector<std::string>{"1 or more files were missing on a and were restored from b."});
  EXPECT_EQ(slurp(vault_at(a) / rel), copy);
  EXPECT_EQ(slurp(vault_at(c) / rel), (std::vector<std::uint8_t>{1, 2, 3}));

  // No copy opens: nothing can check the code, and the run says so.
  auto other_vault = seal_totp_secret(test::known_bytes(20, 3), tail(), id + 1, true);
  ASSERT_TRUE(other_vault);
  // This blob is well formed but sealed for vault id + 1, so it does not open for this one. With b
  // removed and c damaged, no usable copy is left.
  put(a, rel, *serialize_auth_blob(*other_vault));
  fs::remove(vault_at(b) / rel);
  r = run();
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.had_repairs);
  EXPECT_EQ(r.summaries, std::vector<std::string>{
                             "Integrity check: no readable auth blob found on any active and online location; the "
                             "second factor cannot be checked, so the vault stays locked."});
  // A copy that does not open is never used as a source, so b stays without a file.
  EXPECT_FALSE(fs::exists(vault_at(b) / rel));
}

}  // namespace
}  // namespace qs
