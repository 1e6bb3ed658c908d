/*
 * Seals folder nodes, file nodes and blobs into byte vectors, writes them under a location's vault
 * folder, and runs a repair over the result. A test sets `id` from create_vault() first, because
 * the sealing helpers and vault_at() read it when called. put() then takes the relative paths of
 * node_rel() and blob_rel(), so one sealed copy can go to several locations. Nodes are sealed with
 * `keys`, blobs with a payload key derived from a seed in the key file. A helper that fails
 * records a test failure and hands back an empty value.
 */
#pragma once
// Real node and blob files of a vault for the repair tests, sealed under the
// keys of the test drive's own tail.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "key_pad/dongle_pick.hpp"
#include "key_pad/integrity_keys.hpp"
#include "platform/services.hpp"
#include "state/app.hpp"
#include "state/events.hpp"
#include "vault/check/integrity_repair.hpp"
#include "vault/check/missing_repair.hpp"
#include "vault/objects/stage1_blob.hpp"
#include "vault/objects/stage1_nodes.hpp"
#include "vault/objects/store_layout.hpp"
#include "vault/vault_state_fixture.hpp"

namespace qs::vault_test {

class StoreObjectsTest : public VaultStateTest {
 protected:
  StoreObjectsTest() {
    // The base class has already written the drive, so tail() can read its last 32 bytes here.
    // dir_node() and file_node() dereference `keys` and need this to have succeeded.
    auto k = IntegrityKeys::derive(tail());
    EXPECT_TRUE(k);
    if (k) keys = std::move(*k);
  }

  std::filesystem::path vault_at(const std::filesystem::path& loc) const { return vault_folder(loc, id); }

  // Writes the bytes at the path relative to the location's vault folder.
  std::filesystem::path put(const std::filesystem::path& loc, const std::filesystem::path& rel,
                            const std::vector<std::uint8_t>& bytes) {
    const auto p = vault_at(loc) / rel;
    std::filesystem::create_directories(p.parent_path());
    test::spit(p, bytes);
    return p;
  }

  std::vector<std::uint8_t> dir_node(std::uint64_t node_id, const std::string& name = "folder") {
    auto b = encrypt_dir_node(*keys, test::test_uid(), DirNode{id, node_id, kRootDirId, name});
    EXPECT_TRUE(b);
    return b.value_or(std::vector<std::uint8_t>{});
  }
  std::vector<std::uint8_t> file_node(std::uint64_t file_id, std::uint64_t blob_id, std::uint64_t len) {
    // The seed offset must be the one payload_key() reads, or the node would point to a different
    // seed than the one its blob is sealed with.
    FileNode n{.vault_id = id,
               .file_id = file_id,
               .parent_object_id = kRootDirId,
               .name = "f.txt",
               .file_seed_start_abs = kFileSeedAt,
               .blob_id = blob_id,
               .content_kind = kContentKindBlob,
               .data_len = len,
               .last_encrypted_unix = 1};
    auto b = encrypt_file_node(*keys, test::test_uid(), n);
    EXPECT_TRUE(b);
    return b.value_or(std::vector<std::uint8_t>{});
  }
  std::vector<std::uint8_t> blob(std::uint64_t file_id, std::uint64_t blob_id, std::size_t len) {
    // The plaintext depends only on the length and the low 32 bits of the blob id, so a test can
    // rebuild it with known_bytes().
    const auto plain = test::known_bytes(len, static_cast<std::uint32_t>(blob_id));
    const BlobHead head{id, file_id, blob_id, len, random_blob_nonce()};
    auto b = encrypt_blob(payload_key(file_id).span(), test::test_uid(), head, plain);
    EXPECT_TRUE(b);
    return b.value_or(std::vector<std::uint8_t>{});
  }

  // The key of a file whose node file_node() seals: its seed lies at 200.
  SecretBytes payload_key(std::uint64_t file_id) {
    auto seed = read_file_seed_slice(test::key_at(drive.key_path), kFileSeedAt);
    EXPECT_TRUE(seed);
    // A failed seed read passes an empty span on, so the test reports the failure instead of
    // dereferencing nothing.
    auto key =
        derive_file_payload_key(seed ? seed->span() : std::span<const std::uint8_t>(), test::test_uid(), id, file_id);
    EXPECT_TRUE(key);
    return key ? std::move(*key) : SecretBytes();
  }
  static constexpr std::uint64_t kFileSeedAt = 200;

  // Relative paths of the layout.
  static std::filesystem::path node_rel(std::uint64_t node_id) {
    // Builds the path below "/v" and strips that prefix again, which leaves the part put() appends
    // to a vault folder.
    return std::filesystem::relative(node_path("/v", node_id), "/v");
  }
  static std::filesystem::path blob_rel(std::uint64_t file_id, std::uint64_t blob_id) {
    return std::filesystem::relative(blob_path("/v", file_id, blob_id), "/v");
  }

  // The two repairs with the list's first MASTER, its key file opened over
  // the test's store (none: null).
  template <class Repair>
  IntegrityRunResult with_master(Repair repair) {
    // No master is found after remove_drives(), for example. Otherwise the key lives only until
    // the repair returns.
    auto master = first_master_dongle(state->dongles);
    if (!master) return repair(nullptr);
    DriveKey key = test::drive_key(*master);
    return repair(&key);
  }
  IntegrityRunResult integrity_run() {
    return with_master([&](DriveKey* m) { return repair_vault_integrity(app, m, id, "run-1"); });
  }
  IntegrityRunResult missing_run() {
    return with_master([&](DriveKey* m) { return repair_vault_missing(m, id); });
  }

  std::vector<std::string> progress() const {
    std::vector<std::string> out;
    for (const auto& e : events.events()) out.push_back(e.name + " " + e.payload.dump());
    return out;
  }

  std::unique_ptr<IntegrityKeys> keys;
  RecordingEventSink events;
  PlatformServices services;
  // Must stay below `events` and `services`, since members are initialised in declaration order.
  App app{*state, events, services};
  // Zero until a test assigns it, and also what create_vault() returns on failure.
  std::uint64_t id = 0;
};

}  // namespace qs::vault_test
