// The write-back of an edit session's 64 MiB working copy, against storing
// the same bytes into the vault as a new file in the same run:
//
//   measured: sync_working_copy of the open working copy (the MASTER drive
//     from the state, the second-factor check, the catalogue's locations,
//     the key file's tail and keys, the vault's lock, the file node read and
//     opened, its seed and payload key, a new blob id, the blob sealed in
//     pieces into temporaries at both locations, the primary's blob, its
//     node, then the mirror's blob and node, each flushed and renamed);
//   baseline: the same bytes stored into the vault as a new file the way
//     import_into_vault stores each file (its context: the MASTER drive, the
//     catalogue's locations, the key file's tail and keys; then the vault's
//     lock, new ids, a seed and key, the blob sealed in pieces into both
//     locations, the primary's blob and node, then the mirror's).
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
#include "files/whole_file.hpp"
#include "key_pad/drive_keys.hpp"
#include "platform/memory_secret_store.hpp"
#include "state/app_state.hpp"
#include "vault/catalogue/vdir_file.hpp"
#include "vault/catalogue/vdir_ops.hpp"
#include "vault/objects/stage1_nodes.hpp"
#include "vault/objects/store_layout.hpp"
#include "vault_bench_files.hpp"
#include "vault_ops/edit/edit_log.hpp"
#include "vault_ops/edit/edit_sync.hpp"
#include "vault_ops/vault_context.hpp"
#include "vault_ops/vault_folders.hpp"
#include "vault_ops/vault_import.hpp"

namespace {

namespace fs = std::filesystem;
using qs::bench::die;
using qs::bench::write_file;
using Clock = std::chrono::steady_clock;
using qs::bench::median;
using qs::bench::seconds_since;

constexpr std::uint64_t kPadLen = 1024 * 1024;

std::uint64_t file_id_of(const fs::path& node_file) { return std::stoull(node_file.stem().string(), nullptr, 16); }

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
  const qs::DongleRecord drive = qs::bench::write_master_drive(root, kPadLen);
  qs::MemorySecretStore pad_keys;  // the key file is plain: never asked
  qs::DriveKey setup_key = qs::open_drive_key(drive, pad_keys);
  auto created = qs::create_vdir_vault(
      setup_key.file, drive.log_path, "Bench",
      {{loc_a.string(), "A", true, qs::LocationKind::Local}, {loc_b.string(), "B", true, qs::LocationKind::Local}});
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
  // One file stored as import_into_vault stores each file of an import.
  auto import = [&] {
    auto ctx = qs::open_import_context(*state, pad_keys, vault);
    if (!ctx) die("open_import_context", ctx.error());
    auto node = qs::store_file_in_vault(*ctx, qs::kRootDirId, "work.bin", qs::PlainSource{working});
    if (!node) die("store_file_in_vault", node.error());
    return file_id_of(*node);
  };
  const std::uint64_t edited = import();  // the file the session edits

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

  std::vector<double> sync_s, import_s;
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
  }
  std::error_code ec;
  fs::remove_all(root, ec);

  const double s_ = median(sync_s), i_ = median(import_s);
  const double mb = static_cast<double>(plain.size()) / (1 << 20);
  std::printf("edit_sync_bench: a %zu MiB working copy written back into a vault on 2 locations, median of %d rounds\n",
              mib, rounds);
  std::printf("  sync_working_copy:               %8.3f s  (%7.1f MiB/s)\n", s_, mb / s_);
  std::printf("  the same bytes imported:         %8.3f s  (%7.1f MiB/s)\n", i_, mb / i_);
  std::printf("  ratio sync / import:             %8.3f     (target <= 1.2)\n", s_ / i_);
  return 0;
}
