/*
 * Gathers the deletion records found at a vault's locations, removes the copies of deleted files,
 * and then decides what becomes of each record. The constructor merges the records by id and notes
 * their state at each location. remove_copies must run for all files before finish, because the
 * failures it notes in left_ and left_at_ decide whether finish may drop a record or settle it.
 * The per-location lists all share the index order of locations_.
 */
#include "vault/check/deletion_sweep.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/paths.hpp"
#include "vault/check/store_files.hpp"
#include "vault/objects/store_layout.hpp"

namespace qs {

namespace {

// The state is part of the file name, so a record's path changes when it is settled.
std::string sys_rel(std::uint64_t record_id, RecordState state) {
  return std::string(kSysFolderName) + "/" + deletion_record_name(record_id, state);
}

}  // namespace

DeletionSweep::DeletionSweep(const std::vector<UsableLocation>& locations, const IntegrityKeys& keys,
                             const KeyUid& key_uid, std::uint64_t vault_id)
    : locations_(locations), removed_(locations.size(), 0), left_at_(locations.size(), false) {
  for (std::size_t i = 0; i < locations.size(); ++i) {
    auto sys = open_store_folder(locations[i].folder.get(), locations[i].vault_folder, kSysFolderName, false);
    // A location whose folder cannot be opened is passed over, and finish then sees it as holding
    // no record.
    if (!sys) continue;
    for (FoundRecord& found : read_deletion_records_at(sys->get(), keys, key_uid, vault_id)) {
      auto [it, fresh] = records_.try_emplace(found.record.record_id);
      Held& h = it->second;
      // The first copy found supplies the ids; later copies of the same record add only their
      // state at their own location.
      if (fresh) {
        h.bytes = std::move(found.bytes);
        h.ids = std::move(found.record.ids);
        h.at.resize(locations.size());
        covered_.insert(h.ids.begin(), h.ids.end());
      }
      // Pending wins when a location holds the record in both states, whichever is read first, so
      // finish still handles the pending file.
      if (!h.at[i] || found.state == RecordState::Pending) h.at[i] = found.state;
    }
  }
}

// Expects one slot in paths for each location, in the same order; an empty slot means there is
// nothing to remove there.
void DeletionSweep::remove_copies(std::uint64_t node_id, const std::vector<std::optional<std::string>>& paths,
                                  IntegrityRunResult& r) {
  for (std::size_t i = 0; i < locations_.size(); ++i) {
    if (!paths[i]) continue;
    const UsableLocation& at = locations_[i];
    const std::string& rel = *paths[i];
    auto folder = open_store_folder(at.folder.get(), at.vault_folder, rel_folder(rel), false);
    std::string cause;
    if (!folder)
      cause = folder.error().text;
    else if (::unlinkat(folder->get(), std::string(rel_file_name(rel)).c_str(), 0) != 0 && errno != ENOENT)
      cause = errno_text(errno);
    // A file that was already gone (ENOENT) has no cause set and counts as removed.
    if (cause.empty()) {
      count_up(removed_[i]);
      r.had_repairs = true;
      remove_empty_folders(at, rel_folder(rel));
      continue;
    }
    r.summaries.push_back(fmt::format("Integrity repair: failed to remove deleted file '{}' on location '{}': {}",
                                      path_display(at.vault_folder / rel), at.info.display_name, cause));
    r.ok = false;
    // Two notes with different reach: left_ keeps every record naming this node from being pruned,
    // and left_at_ keeps every pending record at this location pending.
    left_.insert(node_id);
    left_at_[i] = true;
  }
}

// The folders of a removed file that it leaves empty, up to n or o.
void DeletionSweep::remove_empty_folders(const UsableLocation& at, std::string_view rel) {
  // Removing a directory fails unless it is empty, and that failure ends the climb. For "n/a/b" it
  // tries b, then a, and stops at n, which has no parent part.
  while (!rel_folder(rel).empty()) {
    auto parent = open_store_folder(at.folder.get(), at.vault_folder, rel_folder(rel), false);
    if (!parent || ::unlinkat(parent->get(), std::string(rel_file_name(rel)).c_str(), AT_REMOVEDIR) != 0) return;
    rel = rel_folder(rel);
  }
}

void DeletionSweep::finish(bool every_location, IntegrityRunResult& r) {
  for (const auto& [record_id, h] : records_) {
    // One remaining id is enough to keep the whole record: with ids 7 and 9, a failed removal of 9
    // at any location prevents pruning.
    bool left = false;
    for (std::uint64_t id : h.ids) left = left || left_.contains(id);
    // Without every_location nothing is pruned, even if all removals succeeded.
    const bool prune = every_location && !left;
    std::optional<std::size_t> source;
    for (std::size_t i = 0; i < locations_.size() && !source; ++i)
      if (h.at[i]) source = i;
    for (std::size_t i = 0; i < locations_.size(); ++i) {
      const UsableLocation& at = locations_[i];
      auto sys = open_store_folder(at.folder.get(), at.vault_folder, kSysFolderName, true);
      if (!sys) continue;
      const std::string pending = deletion_record_name(record_id, RecordState::Pending);
      const std::string settled = deletion_record_name(record_id, RecordState::Settled);
      if (prune) {
        (void)::unlinkat(sys->get(), pending.c_str(), 0);
        (void)::unlinkat(sys->get(), settled.c_str(), 0);
      } else if (!h.at[i]) {
        // A location that lacks the record gets it: settled when what it
        // covers is gone from there now.
        (void)copy_into_folder(locations_[*source].folder.get(), sys_rel(record_id, *h.at[*source]), sys->get(),
                               left_at_[i] ? pending : settled);
      } else if (*h.at[i] == RecordState::Pending && !left_at_[i]) {
        // With a settled file already present, only the pending one has to go; otherwise a rename
        // changes the state in one step.
        auto both = entry_exists(sys->get(), settled);
        if (both && *both)
          (void)::unlinkat(sys->get(), pending.c_str(), 0);
        else
          (void)::renameat(sys->get(), pending.c_str(), sys->get(), settled.c_str());
      }
    }
  }
  // One line for each location with removals, whatever their number.
  for (std::size_t i = 0; i < locations_.size(); ++i)
    if (removed_[i] > 0)
      r.summaries.push_back(
          fmt::format("1 or more deleted files were removed from {}.", locations_[i].info.display_name));
}

}  // namespace qs
