// The key drive and vaults of the window's tree benchmark (tree_window_bench.mjs):
//   tree_window_fixture DRIVE_FOLDER LOCATIONS_FOLDER ENTRIES
// writes a MASTER key drive into DRIVE_FOLDER with two vaults in its catalogue,
// "Empty vault" (its root folder alone) and "Large vault" (ENTRIES entries, a
// tenth of them folders), each stored in a folder of LOCATIONS_FOLDER, and
// prints {"empty": <vault id>, "large": <vault id>, "entries": ENTRIES, "folders": F,
// "files": ENTRIES - F}.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "key_pad/key_file.hpp"
#include "platform/memory_secret_store.hpp"
#include "vault/catalogue/vdir_ops.hpp"
#include "vault_bench_files.hpp"

namespace fs = std::filesystem;
using qs::bench::die;

int main(int argc, char** argv) {
  if (argc != 4) die("usage", "tree_window_fixture DRIVE_FOLDER LOCATIONS_FOLDER ENTRIES");
  const fs::path drive_folder = argv[1], locations = argv[2];
  const int entries = std::atoi(argv[3]);
  if (entries < 1) die("usage", "ENTRIES must be at least 1");
  const qs::DongleRecord drive = qs::bench::write_master_drive(drive_folder, 1 << 20);
  qs::MemorySecretStore store;
  qs::KeyFile key = qs::KeyFile::open(drive.key_path, store);
  auto tail = key.tail();
  if (!tail) die("tail", tail.error());
  auto keys = qs::IntegrityKeys::derive((*tail)->span());
  if (!keys) die("derive keys", keys.error().text);

  auto make = [&](const char* name, const char* folder, int folders, int files) {
    const fs::path location = locations / folder;
    fs::create_directories(location);
    auto created = qs::create_vdir_vault(key, drive.log_path, name,
                                         {qs::NewLocation{location.string(), folder, true, qs::LocationKind::Local}});
    if (!created) die("create vault", created.error().text);
    qs::bench::write_tree_nodes(qs::vault_folder(location, created->vault_id), **keys, drive.key_uid, created->vault_id,
                                folders, files);
    return created->vault_id;
  };
  const std::uint64_t empty = make("Empty vault", "empty", 0, 0);
  const int folders = entries / 10, files = entries - folders;
  const std::uint64_t large = make("Large vault", "large", folders, files);
  std::printf("{\"empty\": %llu, \"large\": %llu, \"entries\": %d, \"folders\": %d, \"files\": %d}\n",
              static_cast<unsigned long long>(empty), static_cast<unsigned long long>(large), entries, folders, files);
  return 0;
}
