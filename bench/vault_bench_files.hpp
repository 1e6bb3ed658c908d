#pragma once
// What the vault benchmarks (and the fixture of the window's tree benchmark)
// share: the median of their passes, the messages they stop with, and what
// they write before they measure (files, a plain MASTER key file, a vault's
// tree of folder and file nodes sealed as the vault's own commands seal them).

#include <errno.h>
#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "base/fd.hpp"
#include "crypto/random.hpp"
#include "key_pad/drive_keys.hpp"
#include "key_pad/integrity_keys.hpp"
#include "key_pad/key_header.hpp"
#include "key_pad/pad_log.hpp"
#include "platform/memory_secret_store.hpp"
#include "platform/services.hpp"
#include "state/app.hpp"
#include "state/dongle_record.hpp"
#include "vault/catalogue/vdir_ops.hpp"
#include "vault/objects/stage1_blob.hpp"
#include "vault/objects/stage1_nodes.hpp"
#include "vault/objects/store_layout.hpp"

namespace qs::bench {

inline double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

[[noreturn]] inline void die(const char* what, const std::string& why) {
  std::fprintf(stderr, "%s: %s: %s\n", program_invocation_short_name, what, why.c_str());
  std::exit(1);
}

inline void write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  std::filesystem::create_directories(path.parent_path());
  auto fd = open_fd(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!fd) die("create", fd.error().text);
  if (auto w = write_all(fd->get(), bytes); !w) die("write", w.error().text);
}

// A MASTER key drive in the folder: a plain key file of random pad bytes; the
// drive's record (key file, log path, key uid, pad length).
inline DongleRecord write_master_drive(const std::filesystem::path& folder, std::uint64_t pad_len) {
  KeyHeader h;
  os_random(h.key_uid);
  h.key_name = {'B', 'E', 'N', 'C', 'H', '0', '0', '1'};
  h.dongle_name = {'B', 'E', 'N', 'C', 'H', 'K', 'E', 'Y'};
  h.key_len = pad_len;
  const auto header = build_key_header(h);
  std::vector<std::uint8_t> bytes(header.begin(), header.end());
  bytes.resize(header.size() + pad_len);
  os_random(std::span(bytes).subspan(header.size()));
  DongleRecord d;
  d.key_path = folder / ".USBKEY01.dat";
  d.log_path = folder / otpl_file_name(h.key_uid);
  d.key_uid = h.key_uid;
  d.key_len = d.pad_bytes = pad_len;
  write_file(d.key_path, bytes);
  return d;
}

// The root folder node, `folders` folders under random earlier folders and
// `files` file nodes (no blobs) under random folders; names of several
// scripts, so that sorting them takes real lower-casing.
inline void write_tree_nodes(const std::filesystem::path& vault, const IntegrityKeys& keys, const KeyUid& uid,
                             std::uint64_t vault_id, int folders, int files) {
  auto put = [&](std::uint64_t id, const std::expected<std::vector<std::uint8_t>, std::string>& b) {
    if (!b) die("seal node", b.error());
    write_file(node_path(vault, id), *b);
  };
  std::vector<std::uint64_t> parents{kRootDirId};
  put(kRootDirId, encrypt_dir_node(keys, uid, DirNode{vault_id, kRootDirId, 0, ""}));
  for (int i = 0; i < folders; ++i) {
    const std::uint64_t id = random_u64() | 2;
    const std::uint64_t parent = parents[random_below(parents.size())];
    put(id, encrypt_dir_node(keys, uid, DirNode{vault_id, id, parent, "Folder " + std::to_string(i)}));
    parents.push_back(id);
  }
  for (int i = 0; i < files; ++i) {
    FileNode n;
    n.vault_id = vault_id;
    n.file_id = random_u64() | 2;
    n.parent_object_id = parents[random_below(parents.size())];
    n.name = (i % 3 == 0 ? "\u00c9tude " : "Document ") + std::to_string(i) + ".txt";
    n.file_seed_start_abs = 128 + random_below(1 << 19);
    n.blob_id = random_u64() | 1;
    n.data_len = 1000 + static_cast<std::uint64_t>(i);
    n.last_encrypted_unix = 1'700'000'000;
    put(n.file_id, encrypt_file_node(keys, uid, n));
  }
}

// The root folder node and `files` file nodes with one blob of `payload`
// random bytes each, sealed as an import seals them (each blob under its
// file's own key, from the seed slice at 200 of the drive's pad) and written
// alike into every store. Answers the files written per store, in the order
// the integrity check reads them: node files, then blob files, each in path
// order.
inline std::vector<std::vector<std::filesystem::path>> fill_checked_vault(
    DriveKey& drive_key, std::uint64_t vault_id, const std::vector<std::filesystem::path>& stores, int files,
    std::size_t payload) {
  namespace fs = std::filesystem;
  const KeyUid& uid = drive_key.drive.key_uid;
  auto tail = drive_key.file.tail();
  if (!tail) die("read tail", tail.error());
  auto keys = IntegrityKeys::derive((*tail)->span());
  if (!keys) die("derive keys", keys.error().text);
  constexpr std::uint64_t kSeedAt = 200;
  auto seed = read_file_seed_slice(drive_key.file, kSeedAt);
  if (!seed) die("read seed", seed.error());
  std::vector<std::uint8_t> plain(payload);

  std::vector<std::vector<fs::path>> nodes(stores.size()), blobs(stores.size());
  auto put = [&](std::vector<std::vector<fs::path>>& lists, const fs::path& rel, const std::vector<std::uint8_t>& b) {
    for (std::size_t i = 0; i < stores.size(); ++i) {
      write_file(stores[i] / rel, b);
      lists[i].push_back(stores[i] / rel);
    }
  };
  auto rel = [](const fs::path& p) { return fs::relative(p, "/v"); };
  auto root = encrypt_dir_node(**keys, uid, DirNode{vault_id, kRootDirId, 0, ""});
  if (!root) die("encrypt root", root.error());
  put(nodes, rel(node_path("/v", kRootDirId)), *root);
  for (int i = 0; i < files; ++i) {
    const std::uint64_t file_id = random_u64() | 2;
    const std::uint64_t blob_id = random_u64() | 1;
    FileNode n{.vault_id = vault_id,
               .file_id = file_id,
               .parent_object_id = kRootDirId,
               .name = "document-" + std::to_string(i) + ".txt",
               .file_seed_start_abs = kSeedAt,
               .blob_id = blob_id,
               .content_kind = kContentKindBlob,
               .data_len = payload,
               .last_encrypted_unix = 1'700'000'000};
    auto node = encrypt_file_node(**keys, uid, n);
    if (!node) die("encrypt node", node.error());
    auto key = derive_file_payload_key(seed->span(), uid, vault_id, file_id);
    if (!key) die("derive payload key", key.error());
    os_random(plain);
    auto blob =
        encrypt_blob(key->span(), uid, BlobHead{vault_id, file_id, blob_id, payload, random_blob_nonce()}, plain);
    if (!blob) die("encrypt blob", blob.error());
    put(nodes, rel(node_path("/v", file_id)), *node);
    put(blobs, rel(blob_path("/v", file_id, blob_id)), *blob);
  }
  std::vector<std::vector<fs::path>> out(stores.size());
  for (std::size_t i = 0; i < stores.size(); ++i) {
    std::sort(nodes[i].begin(), nodes[i].end());
    std::sort(blobs[i].begin(), blobs[i].end());
    out[i] = std::move(nodes[i]);
    out[i].insert(out[i].end(), blobs[i].begin(), blobs[i].end());
  }
  return out;
}

// A sink of the program's events that only counts them.
class CountingSink final : public EventSink {
 public:
  std::expected<void, std::string> emit(std::string_view, const nlohmann::ordered_json&) override {
    count_.fetch_add(1, std::memory_order_relaxed);
    return {};
  }
  std::uint64_t count() const { return count_.load(); }

 private:
  std::atomic<std::uint64_t> count_{0};
};

// A vault on the two locations `root`/a and `root`/b, filled by
// fill_checked_vault, its MASTER drive (a plain key file under `root`/drive)
// the only one the app knows; the app's events are counted.
struct CheckedVault {
  CheckedVault(const std::filesystem::path& root, int files, std::size_t payload, std::uint64_t pad_len)
      : drive(write_master_drive(root / "drive", pad_len)), state(new_app_state()), app{*state, sink, services} {
    const std::filesystem::path loc_a = root / "a", loc_b = root / "b";
    std::filesystem::create_directories(loc_a);
    std::filesystem::create_directories(loc_b);
    DriveKey setup_key = open_drive_key(drive, pad_keys);
    auto created = create_vdir_vault(
        setup_key.file, drive.log_path, "Bench",
        {{loc_a.string(), "A", true, LocationKind::Local}, {loc_b.string(), "B", true, LocationKind::Local}});
    if (!created) die("create vault", created.error().text);
    id = created->vault_id;
    for (auto& store :
         fill_checked_vault(setup_key, id, {vault_folder(loc_a, id), vault_folder(loc_b, id)}, files, payload))
      all.insert(all.end(), store.begin(), store.end());
    (void)state->dongles.write([&](std::vector<DongleRecord>& l) { l = {drive}; });
  }

  DongleRecord drive;
  MemorySecretStore pad_keys;  // the key file is plain: never asked
  std::uint64_t id = 0;
  std::vector<std::filesystem::path> all;  // every file of both stores, in the order the check reads them
  std::unique_ptr<AppState> state;
  CountingSink sink;
  PlatformServices services;
  const App app;
};

}  // namespace qs::bench
