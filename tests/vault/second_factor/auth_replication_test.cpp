/*
 * Runs replication, deletion, checking and reading of a vault's auth blob against two active
 * locations, a and b, and an inactive spare. A sealed blob goes out through
 * replicate_auth_blob_strict, which takes its earlier copies back when a later one fails. Deletion
 * shares the same check that the active locations are reachable, and answers with the paths it
 * removed. Reading is lenient: the first copy that parses wins. Whole error texts are compared, so
 * their wording and the order of locations count.
 */
#include "vault/second_factor/auth_replication.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "base/io_error.hpp"
#include "vault/vault_state_fixture.hpp"

namespace qs {
namespace {

namespace fs = std::filesystem;
using test::slurp;
using test::spit;

class AuthReplication : public vault_test::VaultStateTest {
 protected:
  // A helper that returns a value cannot use ASSERT, so a failed seal is recorded and an empty
  // blob handed back.
  AuthBlob blob() {
    auto b = seal_totp_secret(test::known_bytes(20, 5), tail(), id, true);
    EXPECT_TRUE(b);
    return b ? std::move(*b) : AuthBlob{};
  }
  fs::path blob_at(const fs::path& loc) const {
    return vault_sys_dir(loc.string(), id) / auth_blob_file_name(tail(), id);
  }

  fs::path a = location("a");
  fs::path b = location("b");
  fs::path spare = location("spare");
  // Members initialise in declaration order, so the three directories have to stand above this
  // line.
  std::uint64_t id = create_vault({a, b}, {spare});
  DriveKey key = test::drive_key(*require_master_dongle(state->dongles));
};

TEST_F(AuthReplication, WritesEveryActiveLocationOrNone) {
  auto written = replicate_auth_blob_strict(key, id, blob());
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written, (std::vector<std::string>{blob_at(a).string(), blob_at(b).string()}));
  EXPECT_FALSE(fs::exists(blob_at(spare))) << "inactive locations get no copy";

  // The second location cannot take it: the first copy goes again.
  fs::remove(blob_at(a));
  fs::remove(blob_at(b));
  // A directory at the blob's own path lets the temporary file be written but makes its rename
  // fail with EISDIR.
  fs::create_directories(blob_at(b));
  auto failed = replicate_auth_blob_strict(key, id, blob());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "replicate_auth_blob_strict: failed to write auth blob to all active locations: write '" +
                                blob_at(b).string() + "': rename tmp -> '" + blob_at(b).string() +
                                "': " + errno_text(EISDIR));
  EXPECT_FALSE(fs::exists(blob_at(a)));
  // The empty listing also rules out a leftover temporary file beside the removed copy.
  EXPECT_EQ(vault_test::names_in(blob_at(a).parent_path()), std::vector<std::string>{});
}

TEST_F(AuthReplication, OfflineOrMissingActiveLocationsStopEverything) {
  fs::remove_all(b);
  auto failed = replicate_auth_blob_strict(key, id, blob());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Some vault locations are offline or unreachable: b (" + b.string() + ")");
  EXPECT_FALSE(fs::exists(blob_at(a)));
  EXPECT_EQ(delete_auth_blob_strict(key, id).error(), failed.error());

  const std::uint64_t idle = create_vault({}, {spare});
  EXPECT_EQ(check_auth_locations(key, idle).error(), "No active storage locations are configured for this vault.");
}

TEST_F(AuthReplication, DeletionListsOnlyTheCopiesItRemoved) {
  ASSERT_TRUE(replicate_auth_blob_strict(key, id, blob()));
  fs::remove(blob_at(a));
  auto removed = delete_auth_blob_strict(key, id);
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(*removed, std::vector<std::string>{blob_at(b).string()});
  EXPECT_FALSE(fs::exists(blob_at(b)));
  // Deleting when no copy is left succeeds with an empty list, so a repeated deletion is no error.
  EXPECT_EQ(*delete_auth_blob_strict(key, id), std::vector<std::string>{});

  // A copy that cannot be removed is reported; the others still go.
  ASSERT_TRUE(replicate_auth_blob_strict(key, id, blob()));
  fs::remove(blob_at(a));
  // The child keeps this directory from being empty. Since a comes first, b's removal shows that
  // the loop goes on after a failure.
  fs::create_directories(blob_at(a) / "x");
  auto failed = delete_auth_blob_strict(key, id);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "delete_auth_blob_strict: failed to remove auth blob from all active locations: remove '" +
                                blob_at(a).string() + "': " + errno_text(EISDIR));
  EXPECT_FALSE(fs::exists(blob_at(b)));
}

TEST_F(AuthReplication, ReadingTakesTheFirstCopyThatParses) {
  const AuthBlob sealed = blob();
  ASSERT_TRUE(replicate_auth_blob_strict(key, id, sealed));
  // Three bytes are too short to parse, and a is tried before b, so the answer has to come from
  // the fallback.
  spit(blob_at(a), std::vector<std::uint8_t>{1, 2, 3});
  auto found = read_auth_blob_any(key, id);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->path, blob_at(b));
  EXPECT_EQ(found->blob, sealed);

  // None parses: every copy tried is named, with what was wrong with it.
  fs::remove(blob_at(b));
  EXPECT_EQ(read_auth_blob_any(key, id).error(), "no location holds a readable auth blob (looked at: a '" +
                                                     blob_at(a).string() + "': auth blob too short | b '" +
                                                     blob_at(b).string() + "': " + errno_text(ENOENT) + ")");
  // With both directories gone no location is online, so nothing is looked at and the message
  // differs from the one above.
  fs::remove_all(a);
  fs::remove_all(b);
  EXPECT_EQ(read_auth_blob_any(key, id).error(), "auth blob not found in any active+online location");
}

}  // namespace
}  // namespace qs
