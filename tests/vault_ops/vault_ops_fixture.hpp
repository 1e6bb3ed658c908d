/*
 * Drives commands through the application's dispatcher and checks their effect by opening the node
 * files they leave on disk. A test normally calls plug_key first, then create_vault, and after
 * that reads nodes with dir_node and file_node or plants its own with put_node. These helpers
 * share key_, the key file last written, and keys_, which is derived from it at the first use. The
 * free functions above the class do the sealing and opening for a key set passed in, and the class
 * only supplies its own.
 */
#pragma once
// The vault-content tests in this process: the real application and
// dispatcher over folders standing for volumes (one key drive, "usb"), a
// memory store as the pad-key store, vaults created through
// create_vault_cmd, and the node files read back under the drive's own keys.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/application.hpp"
#include "key_pad/integrity_keys.hpp"
#include "key_pad/pad_log.hpp"
#include "platform/memory_secret_store.hpp"
#include "platform/volume_folders.hpp"
#include "state/events.hpp"
#include "support/key_files.hpp"
#include "support/temp_dir.hpp"
#include "vault/objects/stage1_nodes.hpp"
#include "vault/objects/store_layout.hpp"

namespace qs::test {

inline std::vector<std::uint8_t> node_bytes(const std::filesystem::path& loc, std::uint64_t vault, std::uint64_t id) {
  return slurp(node_path(vault_folder(loc, vault), id));
}
// Any failure to open the node becomes an empty result and its error text is dropped, so a caller
// learns that no folder node could be read but not why.
inline std::optional<DirNode> read_dir_node(const IntegrityKeys& keys, const std::filesystem::path& loc,
                                            std::uint64_t vault, std::uint64_t id) {
  auto n = decrypt_dir_node(keys, test_uid(), node_bytes(loc, vault, id));
  return n ? std::optional<DirNode>(*n) : std::nullopt;
}
// A folder's node gives an empty result here too. Tests that walk a whole node folder rely on this
// to count file nodes without the root.
inline std::optional<FileNode> read_file_node(const IntegrityKeys& keys, const std::filesystem::path& loc,
                                              std::uint64_t vault, std::uint64_t id) {
  auto n = decrypt_file_node(keys, test_uid(), node_bytes(loc, vault, id));
  return n ? std::optional<FileNode>(*n) : std::nullopt;
}
// The id_of and seal overloads give both node kinds one interface, which is what lets seal_into be
// a single template.
inline std::uint64_t id_of(const DirNode& n) { return n.dir_id; }
inline std::uint64_t id_of(const FileNode& n) { return n.file_id; }
inline std::expected<std::vector<std::uint8_t>, std::string> seal(const IntegrityKeys& k, const DirNode& n) {
  return encrypt_dir_node(k, test_uid(), n);
}
inline std::expected<std::vector<std::uint8_t>, std::string> seal(const IntegrityKeys& k, const FileNode& n) {
  return encrypt_file_node(k, test_uid(), n);
}
// Seals a node into a location's store directly (a file node gets no blob).
template <class Node>
void seal_into(const IntegrityKeys& keys, const std::filesystem::path& loc, std::uint64_t vault, const Node& n) {
  // A failed ASSERT returns from this function only; the calling test records the failure and goes
  // on.
  auto b = seal(keys, n);
  ASSERT_TRUE(b) << b.error();
  const auto path = node_path(vault_folder(loc, vault), id_of(n));
  std::filesystem::create_directories(path.parent_path());
  spit(path, *b);
}

class VaultOpsTest : public ::testing::Test {
 protected:
  // The drive's folder is made before the volume source and the application are built over it.
  VaultOpsTest() {
    std::filesystem::create_directories(usb());
    volumes_ = std::make_shared<FolderVolumeSource>(std::vector<std::filesystem::path>{usb()});
    app_ = std::make_unique<Application>(
        PlatformServices{std::make_shared<MemorySecretStore>(), volumes_, nullptr, nullptr}, sink_);
  }

  std::filesystem::path usb() const { return dir_ / "usb"; }
  std::filesystem::path key_path() const { return usb() / ".USBKEY01.dat"; }
  std::filesystem::path log_path() const { return usb() / otpl_file_name(test_uid()); }

  // Writes the drive's key file in the role and rescans.
  void plug_key(std::uint8_t role = kRoleMaster) {
    // key_ must be the file now on the drive, because keys() derives from its tail.
    key_ = write_key_file(key_path(), KeyFileSpec{.role = role});
    rescan();
  }
  void rescan() { EXPECT_TRUE(call("dongle_scan_now").ok); }

  // A new folder standing for a storage location.
  std::filesystem::path location(const std::string& name) {
    auto p = dir_ / name;
    std::filesystem::create_directories(p);
    return p;
  }

  Answer call(std::string_view name, const Json& args = Json::object()) {
    return app_->dispatch(name, Payload::json(args));
  }
  // For commands that must succeed: a refusal is recorded as a test failure and gives a null Json,
  // so error text never reaches the parser. Tests that expect a refusal use call.
  Json reply(std::string_view name, const Json& args) {
    Answer a = call(name, args);
    EXPECT_TRUE(a.ok) << name << ": " << a.text;
    return a.ok ? Json::parse(a.text) : Json();
  }

  // A vault with every location active, in this order; its id.
  std::uint64_t create_vault(const std::vector<std::filesystem::path>& locations) {
    Json locs = Json::array();
    for (const auto& l : locations)
      locs.push_back({{"kind", 0}, {"locator", l.string()}, {"display_name", l.filename().string()}, {"active", true}});
    Json r = reply("create_vault_cmd", {{"req", {{"name", "v"}, {"locations", locs}}}});
    // 0 stands for a vault that was not created; reply has then already recorded the failure.
    return r.is_object() ? r["vault_id"].get<std::uint64_t>() : 0;
  }

  // The first call fixes the keys for the rest of the test, so the key file has to be written
  // before it.
  const IntegrityKeys& keys() {
    if (!keys_) keys_ = *IntegrityKeys::derive(key_.tail());
    return *keys_;
  }
  std::optional<DirNode> dir_node(const std::filesystem::path& loc, std::uint64_t vault, std::uint64_t id) {
    return read_dir_node(keys(), loc, vault, id);
  }
  std::optional<FileNode> file_node(const std::filesystem::path& loc, std::uint64_t vault, std::uint64_t id) {
    return read_file_node(keys(), loc, vault, id);
  }
  template <class Node>
  void put_node(const std::filesystem::path& loc, std::uint64_t vault, const Node& n) {
    // Writes to this one location; a mirror gets nothing until a command writes there.
    seal_into(keys(), loc, vault, n);
  }

  AppState& state() { return app_->state(); }
  SecretStore& secrets() { return *app_->services().secrets; }

  // Members are destroyed in reverse order, so app_ goes before the event sink and the temporary
  // folder it was built on.
  TempDir dir_;
  RecordingEventSink sink_;
  std::shared_ptr<FolderVolumeSource> volumes_;
  std::unique_ptr<Application> app_;
  TestKeyFile key_;
  std::unique_ptr<IntegrityKeys> keys_;
};

// A file node of the tests: seed past the key header, no blob.
inline FileNode test_file(std::uint64_t vault, std::uint64_t id, std::uint64_t parent, std::string name) {
  // Tests compare against these fixed values: after 40 rewrites that each add one, data_len is 50
  // and blob_id is still 5.
  return FileNode{.vault_id = vault,
                  .file_id = id,
                  .parent_object_id = parent,
                  .name = std::move(name),
                  .file_seed_start_abs = 200,
                  .blob_id = 5,
                  .content_kind = kContentKindBlob,
                  .data_len = 10,
                  .last_encrypted_unix = 1700000000};
}

}  // namespace qs::test
