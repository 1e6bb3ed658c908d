/*
 * Deletes a vault's folder at one location, then the store folder around it if that is empty. The
 * order matters because the vault folder lies inside the store folder. Both removals share one
 * retry loop with separate schedules and report into the same result, so a failure in the first
 * does not stop the second.
 */
#include "vault/metadata/mirror_removal.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "base/io_error.hpp"
#include "base/paths.hpp"
#include "files/remove_tree.hpp"
#include "platform/folder_walk.hpp"
#include "vault/catalogue/locator_path.hpp"
#include "vault/objects/store_layout.hpp"

namespace qs {

namespace fs = std::filesystem;

namespace {

struct Retry {
  int attempts;
  std::chrono::milliseconds step;
};
// The waits add up to 250 ms x (1 + ... + 7) = 7 s at worst here and 200 ms x (1 + ... + 4) = 2 s
// for the store folder, spent on the calling thread.
constexpr Retry kVaultFolderRetry{8, std::chrono::milliseconds(250)};
constexpr Retry kStoreFolderRetry{5, std::chrono::milliseconds(200)};

// rmdir may report a folder that still has entries as either ENOTEMPTY or EEXIST.
bool may_pass(int err) { return err == EBUSY || err == ENOTEMPTY || err == EEXIST; }

// Runs the removal until it succeeds, fails for good, or runs out of attempts.
std::expected<void, int> with_retries(const Retry& retry, const std::function<std::expected<void, int>()>& remove) {
  for (int attempt = 1;; ++attempt) {
    auto r = remove();
    // The limit is tested before the sleep, so the last failure returns without a further wait.
    if (r || !may_pass(r.error()) || attempt >= retry.attempts) return r;
    std::this_thread::sleep_for(retry.step * attempt);
  }
}

// Whether the folder holds no entry, or the errno of listing it.
std::expected<bool, int> folder_is_empty(const fs::path& folder) {
  auto entries = list_folder(folder, {.follow_top = true});
  if (!entries) return std::unexpected(entries.error());
  return entries->empty();
}

}  // namespace

MirrorRemoval remove_vault_mirror_dirs(std::string_view locator, std::uint64_t vault_id) {
  MirrorRemoval out;
  if (!locator_is_native_absolute(locator)) {
    out.fs_errors.push_back(fmt::format("location locator is not an absolute path: '{}'", locator));
    out.ok = false;
    return out;
  }
  const fs::path root(std::string{locator});
  const fs::path vault = vault_folder(root, vault_id);
  const fs::path store = root / kStoreFolderName;

  struct stat st {};
  // lstat sees a link itself, so even a dangling one is found. If lstat fails, this step is
  // skipped and no error is recorded.
  if (::lstat(to_long_path(vault).c_str(), &st) == 0) {
    auto removed = with_retries(kVaultFolderRetry, [&] { return remove_tree_nofollow(vault); });
    if (removed)
      out.removed_dirs.push_back(path_display(vault));
    else
      out.fs_errors.push_back(fmt::format("remove_dir_all '{}': {}", path_display(vault), errno_text(removed.error())));
  }

  const fs::path store_long = to_long_path(store);
  if (::stat(store_long.c_str(), &st) == 0) {
    auto empty = folder_is_empty(store_long);
    if (!empty) {
      out.fs_errors.push_back(fmt::format("read_dir '{}': {}", path_display(store), errno_text(empty.error())));
    } else if (*empty) {
      // rmdir refuses a folder with entries, so something created since the listing is not lost;
      // that refusal is retried and finally reported.
      auto removed = with_retries(kStoreFolderRetry, [&]() -> std::expected<void, int> {
        if (::rmdir(store_long.c_str()) != 0) return std::unexpected(errno);
        return {};
      });
      if (removed)
        out.removed_dirs.push_back(path_display(store));
      else
        out.fs_errors.push_back(fmt::format("remove_dir '{}': {}", path_display(store), errno_text(removed.error())));
    }
  }
  out.ok = out.fs_errors.empty();
  return out;
}

}  // namespace qs
