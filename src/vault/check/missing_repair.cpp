#include "vault/check/missing_repair.hpp"

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/parse_int.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "vault/check/deletion_sweep.hpp"
#include "vault/check/integrity_scan.hpp"
#include "vault/check/location_workers.hpp"
#include "vault/check/store_files.hpp"
#include "vault/objects/store_layout.hpp"
#include "vault/objects/vault_lock.hpp"

namespace qs {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLead = "Integrity repair (missing-only)";

// A name with this extension (".node", ".blob") in any case of its
// letters; the extension alone (".node") is no name with one.
bool has_extension(std::string_view rel, std::string_view extension) {
  const std::string_view name = rel_file_name(rel);
  return name.size() > extension.size() && iequals_ascii(name.substr(name.size() - extension.size()), extension);
}

// The node and blob files of one location, by relative path.
std::set<std::string> files_of(const UsableLocation& location) {
  const StoreListing listing = list_store_files(location.folder.get());
  std::set<std::string> out;
  for (const auto& rel : listing.nodes)
    if (has_extension(rel, kNodeExtension)) out.insert(rel);
  for (const auto& rel : listing.blobs)
    if (has_extension(rel, kBlobExtension)) out.insert(rel);
  return out;
}

// The node a store file belongs to: a node file's own id, a blob's file id
// (the name of the folder that holds it).
std::optional<std::uint64_t> owner_id(std::string_view rel) {
  if (rel.starts_with(kNodeFolderName)) return store_file_id(rel_file_name(rel), kNodeExtension);
  auto id = parse_uint<std::uint64_t>(rel_file_name(rel_folder(rel)), 16);
  if (!id) return std::nullopt;
  return *id;
}

}  // namespace

IntegrityRunResult repair_vault_missing(DriveKey* master, std::uint64_t vault_id) {
  IntegrityRunResult r;
  bool every_live = false;
  const auto rows = start_repair(master, vault_id, r, &every_live);
  if (!rows) return r;
  bool dropped = false;
  const std::vector<UsableLocation> locations = prepare_usable_locations(*rows, vault_id, kLead, r.summaries, dropped);
  if (dropped) r.ok = false;
  if (locations.empty()) {
    r.stop("No usable storage locations available for missing repair.");
    return r;
  }
  // No other writer changes the store while its files are compared and copied.
  auto lock = VaultLock::take(vault_id, locations.front().vault_folder);
  if (!lock) {
    r.stop(std::move(lock.error()));
    return r;
  }

  std::vector<std::set<std::string>> held(locations.size());
  for_each_location(held.size(), [&](std::size_t i) { held[i] = files_of(locations[i]); });
  std::set<std::string> all;
  for (const auto& files : held) all.insert(files.begin(), files.end());

  // The deletion records are read with the MASTER's keys; without them the
  // files are copied as they are.
  std::optional<MasterKeys> keys;
  if (auto k = master_keys(master->file)) keys = std::move(*k);
  std::optional<DeletionSweep> deletions;
  if (keys) deletions.emplace(locations, *keys->keys, keys->key_uid, vault_id);

  RepairTally tally;
  auto fail_line = [&](std::string line) {
    r.summaries.push_back(std::move(line));
    r.ok = false;
  };
  for (const std::string& rel : all) {
    if (auto owner = owner_id(rel); deletions && owner && deletions->covers(*owner)) {
      std::vector<std::optional<std::string>> paths(locations.size());
      for (std::size_t i = 0; i < locations.size(); ++i)
        if (held[i].contains(rel)) paths[i] = rel;
      deletions->remove_copies(*owner, paths, r);
      continue;
    }
    std::size_t source = 0;
    while (!held[source].contains(rel)) ++source;
    const UsableLocation& from = locations[source];
    for (std::size_t i = 0; i < locations.size(); ++i) {
      if (held[i].contains(rel)) continue;
      const UsableLocation& to = locations[i];
      const fs::path target_path = to.vault_folder / rel;
      auto folder = open_store_folder(to.folder.get(), to.vault_folder, rel_folder(rel), true);
      if (!folder) {
        fail_line(fmt::format("{}: could not create directory '{}' for location '{}': {}", kLead,
                              path_display(target_path.parent_path()), to.info.display_name, folder.error().text));
        continue;
      }
      auto exists = entry_exists(folder->get(), rel_file_name(rel));
      IoResult<void> copied = exists ? IoResult<void>{} : io_fail(exists.error());
      if (exists && *exists) continue;
      if (copied) copied = copy_into_folder(from.folder.get(), rel, folder->get(), rel_file_name(rel));
      if (!copied) {
        fail_line(fmt::format("{}: failed to copy '{}' from '{}' to '{}' for location '{}': {}", kLead, rel,
                              path_display(from.vault_folder / rel), path_display(target_path), to.info.display_name,
                              copied.error().text));
        continue;
      }
      r.had_repairs = true;
      count_up(tally[{i, source}].missing);
    }
  }
  if (deletions) deletions->finish(every_live && !dropped, r);
  std::vector<std::string> names;
  for (const auto& l : locations) names.push_back(l.info.display_name);
  add_tally_summaries(tally, names, r.summaries);
  return r;
}

}  // namespace qs
