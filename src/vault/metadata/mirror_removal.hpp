#pragma once
// Removing a vault's folder from one storage location, and the location's
// "orvune" folder when nothing else is left in it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qs {

struct MirrorRemoval {
  std::vector<std::string> removed_dirs;
  std::vector<std::string> fs_errors;
  bool ok = true;  // fs_errors is empty
};

// 1. The vault folder V ({locator}/orvune/vault-{16 hex}), when it exists
//    (a link under its name counts, and is unlinked): removed with
//    everything in it, never following a link (remove_tree_nofollow).
//    Failures that may pass (EBUSY, ENOTEMPTY, EEXIST: the folder in use, or
//    a writer adding to it) are retried, at most 8 attempts, waiting n x 250
//    ms after the n-th; "remove_dir_all '{}': {}" after the last.
// 2. Then, whatever step 1 did, the folder P ({locator}/orvune) when it
//    exists and is empty: removed alone, retried alike at most 5 times,
//    n x 200 ms; "read_dir '{}': {}", "remove_dir '{}': {}".
// A locator that is not an absolute path here is never touched: "location
// locator is not an absolute path: '{}'" (so no folder relative to the
// working folder is ever removed).
MirrorRemoval remove_vault_mirror_dirs(std::string_view locator, std::uint64_t vault_id);

}  // namespace qs
