/*
 * Carries a local pad's vaults to a key drive in two phases: planning loads the catalogue and
 * rewrites its locators in memory, and running moves the folders on disk. The plan links the
 * phases, and its nothing_to_do and save flags decide how much the second one does. The catalogue
 * is written after the moves have succeeded, so a failed move ends the run with the new log
 * unwritten. Errors come back as text, while progress goes to diag_line.
 */
#include "drives/demo_migration.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <limits>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/paths.hpp"
#include "base/text.hpp"
#include "demo_mode/demo_root.hpp"
#include "files/copy_tree.hpp"
#include "files/remove_tree.hpp"
#include "files/temp_file.hpp"
#include "platform/folder_walk.hpp"
#include "vault/objects/store_layout.hpp"

namespace qs {

namespace fs = std::filesystem;

namespace {

std::string_view without_trailing_separators(std::string_view text) {
  while (!text.empty() && (text.back() == '/' || text.back() == '\\')) text.remove_suffix(1);
  return text;
}

// One vault folder moved: renamed, or copied across file systems.
std::expected<void, std::string> move_vault_folder(const fs::path& from, const fs::path& to) {
  if (::rename(to_long_path(from).c_str(), to_long_path(to).c_str()) == 0) return {};
  // Saved at once, because the formatting calls below may change errno.
  const int err = errno;
  // Only a rename across file systems is answered with a copy. A non-empty folder already at the
  // target fails here instead.
  if (err != EXDEV)
    return std::unexpected(fmt::format("move {} → {}: {}", path_display(from), path_display(to), errno_text(err)));
  if (auto copied = copy_tree(from, to); !copied)
    return std::unexpected(fmt::format("copy {} → {}: {}", path_display(from), path_display(to), copied.error().text));
  // The flush comes before the removal, so the source isn't deleted while the copy may still be
  // unwritten.
  if (auto flushed = flush_folder_of(to); !flushed)
    return std::unexpected(fmt::format("copy {} → {}: {}", path_display(from), path_display(to), flushed.error().text));
  // A source that can't be removed is only reported: the copy is complete, so the move counts as
  // done.
  if (auto removed = remove_tree_nofollow(from); !removed)
    diag_line(fmt::format("[vault-migrate] warn: could not remove source {}: {}", path_display(from),
                          errno_text(removed.error())));
  return {};
}

}  // namespace

std::size_t rewrite_demo_locators(VaultDirectory& dir, std::string_view demo_root, std::string_view mount_point,
                                  std::uint64_t now) {
  const std::string_view root = without_trailing_separators(demo_root);
  std::size_t rewritten = 0;
  for (auto& loc : dir.locations) {
    if (loc.deleted) continue;
    const std::string_view locator = without_trailing_separators(loc.locator);
    // Whole texts are compared: with root "/demo" the locator "/Demo/" matches, but "/demo/sub"
    // doesn't.
    if (locator.size() != root.size() || !iequals_ascii(locator, root)) continue;
    // locator views this string, so it must not be read after the assignment.
    loc.locator = std::string(mount_point);
    loc.updated_unix = now;
    ++rewritten;
  }
  if (rewritten > 0) {
    // One step per call, not per location: three rewritten locators take generation 7 to 8.
    if (dir.generation != std::numeric_limits<std::uint32_t>::max()) ++dir.generation;
    dir.updated_unix = now;
    dir.vault_count = static_cast<std::uint16_t>(dir.vaults.size());
    dir.location_count = static_cast<std::uint16_t>(dir.locations.size());
  }
  return rewritten;
}

std::expected<DemoMigration, std::string> plan_demo_migration(KeyFile& local_key, const fs::path& local_log,
                                                              const fs::path& mount_point) {
  DemoMigration plan;
  plan.demo_root = demo_root();
  plan.mount_point = mount_point;
  auto key = derive_vdir_key(local_key);
  if (!key) return std::unexpected(fmt::format("derive vdir mac key: {}", key.error().text));
  plan.key = std::move(*key);

  auto dir = load_vdir(local_log, plan.key.key.span());
  if (!dir) {
    // A failed load alone doesn't tell a missing log from an unreadable one. Only ENOENT for the
    // path itself means nothing to do; a damaged file or a dangling link is returned as an error.
    struct stat st {};
    if (::lstat(to_long_path(local_log).c_str(), &st) == 0 || errno != ENOENT)
      return std::unexpected(fmt::format("load demo vault directory: {}", dir.error().text));
    diag_line(fmt::format("[vault-migrate] no demo .otpl at {} — nothing to migrate", path_display(local_log)));
    plan.nothing_to_do = true;
    return plan;
  }
  plan.catalogue = std::move(*dir);
  // Here save and nothing_to_do both stay false, so run_demo_migration still moves vault folders
  // but writes no log.
  if (plan.catalogue.vaults.empty() && plan.catalogue.locations.empty()) {
    diag_line("[vault-migrate] demo VDIR empty — nothing to migrate");
    return plan;
  }
  // Set even if no locator matches below, so that entries lying elsewhere reach the drive's log
  // too.
  plan.save = true;
  diag_line(fmt::format("[vault-migrate] migrating {} vault(s), {} storage record(s)", plan.catalogue.vaults.size(),
                        plan.catalogue.locations.size()));
  const std::string root_text = path_display(plan.demo_root);
  const std::string mount_text = path_display(mount_point);
  if (auto n = rewrite_demo_locators(plan.catalogue, root_text, mount_text, unix_now()); n > 0)
    diag_line(fmt::format("[vault-migrate] rewrote {} storage locator(s): {} → {}", n, root_text, mount_text));
  return plan;
}

std::expected<void, std::string> run_demo_migration(const DemoMigration& plan, const fs::path& new_log_path) {
  if (plan.nothing_to_do) return {};
  const fs::path from_store = plan.demo_root / kStoreFolderName;
  std::error_code ec;
  // A link in place of the store folder is not followed: the moves are skipped, and the catalogue
  // is still saved when the plan asks for it.
  if (fs::is_directory(fs::symlink_status(from_store, ec))) {
    const fs::path to_store = plan.mount_point / kStoreFolderName;
    fs::create_directories(to_store, ec);
    if (ec) return std::unexpected(fmt::format("create {}: {}", path_display(to_store), ec.message()));
    auto entries = list_folder(from_store);
    if (!entries)
      return std::unexpected(fmt::format("read {}: {}", path_display(from_store), errno_text(entries.error())));
    std::vector<fs::path> vault_folders;
    for (const FolderEntry& e : *entries)
      if (e.name.starts_with(kVaultFolderPrefix)) vault_folders.push_back(from_store / e.name);
    for (const auto& from : vault_folders) {
      const fs::path to = to_store / from.filename();
      if (auto moved = move_vault_folder(from, to); !moved) return moved;
      diag_line(fmt::format("[vault-migrate] moved {} → {}", path_display(from), path_display(to)));
    }
    remove_dir_if_empty(from_store);
  }
  if (!plan.save) return {};
  if (auto saved = save_vdir(new_log_path, plan.key, plan.catalogue); !saved)
    return std::unexpected(fmt::format("save migrated vault directory to USB: {}", saved.error().text));
  diag_line(fmt::format("[vault-migrate] persisted migrated VDIR to {}", path_display(new_log_path)));
  return {};
}

}  // namespace qs
