#pragma once
// Moving the local pad's vaults onto the key drive made from it: the local
// pad's catalogue goes into the drive's log with every location that lay in
// the local pad's folder pointed at the drive, and the vault folders of that
// location move to the drive's vault store.
//
// In two steps, so a caller can check the plan before anything is written:
// plan_demo_migration reads and rewrites the catalogue in memory only,
// run_demo_migration moves the folders and then saves the catalogue.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "key_pad/key_file.hpp"
#include "vault/catalogue/vdir_file.hpp"
#include "vault/catalogue/vdir_format.hpp"

namespace qs {

struct DemoMigration {
  std::filesystem::path demo_root;
  std::filesystem::path mount_point;
  // The local pad's catalogue key, which serves the drive's log too: the drive
  // carries the same pad.
  VdirKey key;
  // The local catalogue with its locators rewritten.
  VaultDirectory catalogue;
  // The local catalogue holds entries, to be saved into the drive's log.
  bool save = false;
  // No local log could be read and none exists: nothing at all is moved.
  bool nothing_to_do = false;
};

// Sets every live location whose locator is the root (trailing "\" and "/"
// left out of both, ASCII letters compared without case) to the mount point's
// text, dated now. Returns how many were rewritten; with any, the catalogue
// is marked changed (generation + 1 saturating, updated now, counts set).
std::size_t rewrite_demo_locators(VaultDirectory& dir, std::string_view demo_root, std::string_view mount_point,
                                  std::uint64_t now);

// Steps 1 to 6: the local pad's folder, the catalogue key of its key file
// ("derive vdir mac key: {}"), its catalogue ("load demo vault directory: {}";
// no log at all: nothing to do) and the rewritten locators.
std::expected<DemoMigration, std::string> plan_demo_migration(KeyFile& local_key,
                                                              const std::filesystem::path& local_log,
                                                              const std::filesystem::path& mount_point);

// Moves every "vault-" folder of <demo_root>/orvune into <mount>/orvune by
// rename; only when the two are on different file systems (EXDEV) is a folder
// copied (copy_tree) and its source removed once the whole copy is flushed. A
// folder that is already at the target is never removed first: the rename
// fails ("move {} → {}: {}") or the copy goes over it. Then the catalogue is
// saved into the drive's log, last, so a failed move or copy leaves the log
// as it was ("save migrated vault directory to USB: {}").
std::expected<void, std::string> run_demo_migration(const DemoMigration& plan,
                                                    const std::filesystem::path& new_log_path);

}  // namespace qs
