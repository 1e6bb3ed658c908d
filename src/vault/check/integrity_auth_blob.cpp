/*
 * Gives a location its auth blob back when no file of that name stands there, from the
 * lowest-index location whose copy opens. The catalogue entry decides first whether the vault asks
 * for a second factor at all. Every location is then judged into a list parallel to `locations`,
 * and writing starts only once that list is complete.
 */
#include "vault/check/integrity_auth_blob.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/paths.hpp"
#include "vault/catalogue/vdir_ops.hpp"
#include "vault/check/store_files.hpp"
#include "vault/objects/store_layout.hpp"
#include "vault/objects/vault_texts.hpp"
#include "vault/second_factor/auth_blob.hpp"
#include "vault/second_factor/auth_replication.hpp"

namespace qs {

namespace {

enum class AuthCopy : std::uint8_t { Missing, Good, Damaged };

// The verdict on one location's copy, and the cause when it fails.
AuthCopy judge_auth_copy(int vault_fd, const std::string& rel, std::span<const std::uint8_t> tail,
                         std::uint64_t vault_id, std::string& cause) {
  auto fd = open_store_file(vault_fd, rel);
  if (!fd) {
    // Only a file that is not there may be filled in later. A copy that cannot be opened for
    // another reason, such as denied access, counts as damaged and so is not overwritten.
    if (fd.error().kind == ErrorKind::NotFound) return AuthCopy::Missing;
    cause = step_text(kLeadReadAuthBlob, fd.error().text);
    return AuthCopy::Damaged;
  }
  auto bytes = read_auth_blob_bytes(fd->get());
  if (!bytes) {
    cause = step_text(kLeadReadAuthBlob, bytes.error().text);
    return AuthCopy::Damaged;
  }
  auto blob = parse_auth_blob(*bytes);
  if (!blob) {
    cause = std::move(blob.error());
    return AuthCopy::Damaged;
  }
  // Parsing alone does not make a copy good: its secret must also open with this tail and vault
  // id. The secret itself is not kept.
  if (auto secret = unseal_totp_secret(*blob, tail, vault_id); !secret) {
    cause = std::move(secret.error());
    return AuthCopy::Damaged;
  }
  return AuthCopy::Good;
}

}  // namespace

void restore_missing_auth_blob(DriveKey& master, std::uint64_t vault_id, const std::vector<UsableLocation>& locations,
                               IntegrityRunResult& result, RepairTally& tally) {
  auto fail_line = [&](std::string line) {
    result.summaries.push_back(std::move(line));
    result.ok = false;
  };
  auto vaults = list_vdir_vaults(master.file, master.drive.log_path);
  if (!vaults) return fail_line(step_text(kLeadAuthBlobUnchecked, vaults.error().text));
  const auto entry =
      std::find_if(vaults->begin(), vaults->end(), [&](const VaultListEntry& v) { return v.vault_id == vault_id; });
  // A vault the catalogue does not list is treated like one without the second factor: no summary
  // line, and `ok` stays as it was.
  if (entry == vaults->end() || !entry->requires_totp) return;
  auto tail = auth_tail(master);
  if (!tail) return fail_line(step_text(kLeadAuthBlobUnchecked, tail.error()));

  const std::string name = auth_blob_file_name(*tail, vault_id);
  const std::string rel = std::string(kSysFolderName) + "/" + name;
  // copies[i] is the verdict on locations[i]; the repair loop below depends on the two staying in
  // step, so each location adds exactly one verdict.
  std::vector<AuthCopy> copies;
  std::optional<std::size_t> source;
  for (std::size_t i = 0; i < locations.size(); ++i) {
    std::string cause;
    copies.push_back(judge_auth_copy(locations[i].folder.get(), rel, *tail, vault_id, cause));
    if (copies.back() == AuthCopy::Good && !source) source = i;
    if (copies.back() == AuthCopy::Damaged)
      fmt::print(stderr, "vault_integrity: auth blob at '{}' failed verification: {}\n",
                 path_display(locations[i].vault_folder / rel), cause);
  }
  if (!source)
    return fail_line(
        "Integrity check: no readable auth blob found on any active and online location; the second factor cannot "
        "be checked, so the vault stays locked.");

  const UsableLocation& from = locations[*source];
  for (std::size_t i = 0; i < locations.size(); ++i) {
    if (copies[i] != AuthCopy::Missing) continue;
    const UsableLocation& to = locations[i];
    // Opening the folder and copying into it share one failure report, and a location that fails
    // does not keep the later ones from being tried.
    auto folder = open_store_folder(to.folder.get(), to.vault_folder, kSysFolderName, true);
    IoResult<void> copied;
    if (folder)
      copied = copy_into_folder(from.folder.get(), rel, folder->get(), name);
    else
      copied = io_fail(folder.error());
    if (!copied) {
      fail_line(fmt::format("Integrity repair: failed to restore the auth blob '{}' for location '{}': {}",
                            path_display(to.vault_folder / rel), to.info.display_name, copied.error().text));
      continue;
    }
    result.had_repairs = true;
    // The tally key is target first, then source: with a good copy at 0 and none at 1 and 2, {1,
    // 0} and {2, 0} each count one missing file.
    count_up(tally[{i, *source}].missing);
  }
}

}  // namespace qs
