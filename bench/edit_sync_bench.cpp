// The write-back of an edit session's 64 MiB working copy, against storing
// the same bytes into the vault as a new file in the same run:
//
//   measured: sync_working_copy of the open working copy (the MASTER drive
//     from the state, the second-factor check, the catalogue's locations,
//     the key file's tail and keys, the vault's lock, the file node read and
//     opened, its seed and payload key, a new blob id, the blob sealed in
//     pieces into temporaries at both locations, the primary's blob, its
//     node, then the mirror's blob and node, each flushed and renamed);
//   baseline 1: encrypt_file_into_vault of the same file (the import's
//     road: the catalogue's locations, new ids, a seed and key, the
//     plaintext read whole, blob and node sealed and written atomically to
//     both locations);
//   baseline 2: the same new file stored the way an import does it in
//     pieces: the context, new ids, seed and key, StagedBlob into both
//     locations, the primary's blob and node, then the mirror's.
//
// The vault has two locations, so both passes write 64 MiB twice. Every
// round removes what the previous one added, the passes alternate, and the
// median of each is kept. Usage: edit_sync_bench [MiB (64)] [rounds (5)].
// Target ratio <= 1.2.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/fd.hpp"
#include "crypto/random.hpp"
#include "key_pad/drive_keys.hpp"
#include "key_pad/integrity_keys.hpp"
#include "key_pad/key_header.hpp"
#include "key_pad/pad_log.hpp"
#include "platform/memory_secret_store.hpp"
#include "state/app_state.hpp"
#include "files/whole_file.hpp"
#include "vault/stage1_nodes.hpp"
#include "vault/store_layout.hpp"
#include "vault/vdir_ops.hpp"
#include "vault_ops/edit_log.hpp"
#include "vault_ops/edit_sync.hpp"
#include "vault_ops/vault_folders.hpp"
#include "vault_ops/staged_blob.hpp"
#include "vault_ops/vault_context.hpp"
#include "vault_ops/vault_import.hpp"
#include "files/atomic_write.hpp"
#include "vault/stage1_blob.hpp"
#include "vault/vdir_file.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kPadLen = 1024 * 1024;

[[noreturn]] void die(const char* what, const std::string& why) {
  std::fprintf(stderr, "edit_sync_bench: %s: %s\n", what, why.c_str());
  std::exit(1);
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void write_file(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  fs::create_directories(path.parent_path());
  auto fd = qs::open_fd(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!fd) die("create", fd.error().text);
  if (auto w = qs::write_all(fd->get(), bytes); !w) die("write", w.error().text);
}

qs::DongleRecord make_drive(const fs::path& folder) {
  qs::KeyHeader h;
  qs::os_random(h.key_uid);
  h.key_name = {'B', 'E', 'N', 'C', 'H', '0', '0', '1'};
  h.dongle_name = {'B', 'E', 'N', 'C', 'H', 'K', 'E', 'Y'};
  h.key_len = kPadLen;
  const auto header = qs::build_key_header(h);
  std::vector<std::uint8_t> key(header.begin(), header.end());
  std::vector<std::uint8_t> pad(kPadLen);
  qs::os_random(pad);
  key.insert(key.end(), pad.begin(), pad.end());
  qs::DongleRecord d;
  d.key_path = folder / ".USBKEY01.dat";
  d.log_path = folder / qs::otpl_file_name(h.key_uid);
  d.key_uid = h.key_uid;
  d.key_len = d.pad_bytes = kPadLen;
  d.role = qs::DongleRole{qs::DongleRoleKind::Master, 1};
  write_file(d.key_path, key);
  return d;
}

std::uint64_t file_id_of(const fs::path& node_file) {
  return std::stoull(node_file.stem().string(), nullptr, 16);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? static_cast<std::size_t>(std::atoll(argv[1])) : 64;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  if (mib == 0 || rounds <= 0) die("usage", "edit_sync_bench [MiB] [rounds]");
  qs::set_edit_log_sink([](qs::EditLogStream, std::string_view) {});  // the trace is not measured

  std::string tmpl = (fs::temp_directory_path() / "qs-edit-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) die("mkdtemp", "failed");
  const fs::path root = tmpl;
  const fs::path loc_a = root / "a", loc_b = root / "b";
  fs::create_directories(loc_a);
  fs::create_directories(loc_b);
  const qs::DongleRecord drive = make_drive(root);
  qs::MemorySecretStore pad_keys;  // the key file is plain: never asked
  qs::DriveKey setup_key = qs::open_drive_key(drive, pad_keys);
  auto created = qs::create_vdir_vault(setup_key.file, drive.log_path, "Bench",
                                       {{loc_a.string(), "A", true, qs::LocationKind::Local},
                                        {loc_b.string(), "B", true, qs::LocationKind::Local}});
  if (!created) die("create vault", created.error().text);
  const std::uint64_t vault = created->vault_id;
  auto keys = qs::keys_of_key_file(setup_key.file);
  if (!keys || !*keys) die("keys", keys ? "none" : keys.error());

  std::vector<std::uint8_t> plain(mib << 20);
  qs::os_random(plain);
  const fs::path working = root / "work-00000000.bin";
  write_file(working, plain);

  auto state = qs::new_app_state();
  (void)state->dongles.write([&](std::vector<qs::DongleRecord>& l) { l = {drive}; });
  auto import = [&] {
    const qs::VaultFileRequest request{setup_key, **keys, kPadLen, vault, qs::kRootDirId, working};
    auto node = qs::encrypt_file_into_vault(request);
    if (!node) die("encrypt_file_into_vault", node.error());
    return file_id_of(*node);
  };
  const std::uint64_t edited = import();  // the file the session edits

  // The import as it goes once it reads in pieces: a new file sealed with
  // StagedBlob into both locations, then its node written the import's way.
  auto staged_import = [&] {
    auto ctx = qs::open_vault_context(*state, pad_keys, vault, {qs::DriveRule::MasterOnly, qs::StoreFolders::NodesAndBlobs});
    if (!ctx) die("open_vault_context", ctx.error());
    auto file_id = qs::alloc_node_id(ctx->primary_folder, "file_id");
    if (!file_id) die("alloc_node_id", file_id.error());
    auto blob_id = qs::alloc_blob_object_id(ctx->primary_folder, *file_id, "failed to allocate unique object_id");
    if (!blob_id) die("alloc_blob_object_id", blob_id.error());
    auto seed_at = qs::choose_file_seed_offset(qs::kKeyHeaderLen + kPadLen);
    if (!seed_at) die("seed", seed_at.error());
    auto seed = qs::read_file_seed_slice(ctx->drive.file, *seed_at);
    if (!seed) die("seed", seed.error());
    auto key = qs::derive_file_payload_key(seed->span(), drive.key_uid, vault, *file_id);
    if (!key) die("key", key.error());
    auto in = qs::open_fd(working, O_RDONLY);
    if (!in) die("open", in.error().text);
    const qs::BlobHead head{vault, *file_id, *blob_id, plain.size(), qs::random_blob_nonce()};
    auto staged = qs::StagedBlob::seal(*ctx, head, key->span(), in->get());
    if (!staged) die("seal", staged.error().text);
    const qs::FileNode n{.vault_id = vault, .file_id = *file_id, .parent_object_id = qs::kRootDirId,
                         .name = "work.bin", .file_seed_start_abs = *seed_at, .blob_id = *blob_id,
                         .content_kind = qs::kContentKindBlob, .data_len = plain.size(),
                         .last_encrypted_unix = qs::unix_now()};
    auto node = qs::encrypt_file_node(ctx->integrity(), drive.key_uid, n);
    if (!node) die("seal node", node.error());
    if (auto ok = staged->commit_primary(); !ok) die("commit", ok.error());
    const auto mirrors = ctx->mirror_folders();
    if (auto ok = qs::atomic_write_file(qs::node_path(ctx->primary_folder, *file_id), *node, qs::kTagFileNode); !ok)
      die("write node", ok.error());
    for (std::size_t i = 0; i < mirrors.size(); ++i) {
      (void)staged->commit_mirror(i);
      (void)qs::atomic_write_file(qs::node_path(mirrors[i], *file_id), *node, qs::kTagFileNode);
    }
    return *file_id;
  };

  const std::vector<fs::path> stores{qs::vault_folder(loc_a, vault), qs::vault_folder(loc_b, vault)};
  // Every version of the edited file but the current one goes after its round.
  auto drop_old_versions = [&] {
    auto bytes = qs::read_whole_file(qs::node_path(stores[0], edited));
    if (!bytes) die("read node", bytes.error().text);
    auto node = qs::decrypt_file_node(**keys, drive.key_uid, *bytes);
    if (!node) die("open node", node.error());
    const std::string current = qs::object_id_hex(node->blob_id) + ".blob";
    for (const fs::path& store : stores)
      for (const auto& e : fs::directory_iterator(qs::blob_dir(store, edited)))
        if (e.path().filename() != current) fs::remove(e.path());
  };

  std::vector<double> sync_s, import_s, staged_s;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    auto fd = qs::open_fd(working, O_RDONLY);
    if (!fd) die("open working copy", fd.error().text);
    auto synced = qs::sync_working_copy(*state, pad_keys, vault, edited, working, fd->get(), plain.size());
    if (!synced) die("sync_working_copy", synced.error());
    fd->reset();
    sync_s.push_back(seconds_since(t0));
    drop_old_versions();

    t0 = Clock::now();
    const std::uint64_t added = import();
    import_s.push_back(seconds_since(t0));
    for (const fs::path& store : stores) qs::delete_object_files(store, added, true);

    t0 = Clock::now();
    const std::uint64_t staged = staged_import();
    staged_s.push_back(seconds_since(t0));
    for (const fs::path& store : stores) qs::delete_object_files(store, staged, true);
  }
  std::error_code ec;
  fs::remove_all(root, ec);

  const double s_ = median(sync_s), i_ = median(import_s), t_ = median(staged_s);
  const double mb = static_cast<double>(plain.size()) / (1 << 20);
  std::printf("edit_sync_bench: a %zu MiB working copy written back into a vault on 2 locations, median of %d rounds\n",
              mib, rounds);
  std::printf("  sync_working_copy:                 %8.3f s  (%7.1f MiB/s)\n", s_, mb / s_);
  std::printf("  encrypt_file_into_vault (import):  %8.3f s  (%7.1f MiB/s)\n", i_, mb / i_);
  std::printf("  new file sealed in pieces (import): %7.3f s  (%7.1f MiB/s)\n", t_, mb / t_);
  std::printf("  ratio sync / encrypt_file_into_vault: %6.3f  (target <= 1.2)\n", s_ / i_);
  std::printf("  ratio sync / import in pieces:        %6.3f  (target <= 1.2)\n", s_ / t_);
  return 0;
}
