#include "vault/check/missing_repair.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/parse_int.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "platform/work_threads.hpp"
#include "vault/check/deletion_sweep.hpp"
#include "vault/check/integrity_scan.hpp"
#include "vault/check/location_workers.hpp"
#include "vault/check/store_files.hpp"
#include "vault/objects/store_layout.hpp"
#include "vault/objects/vault_lock.hpp"
#include "vault/objects/vault_texts.hpp"

namespace qs {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLead = "Integrity repair (missing-only)";
// Copies made side by side, and flushed together.
constexpr std::size_t kRepairBatch = 512;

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

bool is_node_file(std::string_view rel) { return rel.starts_with(kNodeFolderName); }

// The node a store file belongs to: a node file's own id, a blob's file id
// (the name of the folder that holds it).
std::optional<std::uint64_t> owner_id(std::string_view rel) {
  if (is_node_file(rel)) return store_file_id(rel_file_name(rel), kNodeExtension);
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
  // Every copy to make, the blobs' in path order and then the nodes', made
  // a batch at a time: the copies of a batch written and flushed side by
  // side, put in place in order, and each folder they went into (and each
  // folder that holds a folder made for them) flushed once. No batch holds
  // both, so no node is put in place before every blob copied with it is on
  // the device: a crash leaves no node without its blob.
  struct Copy {
    const std::string* rel;
    std::size_t from, to;
  };
  std::vector<Copy> copies;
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
    for (std::size_t i = 0; i < locations.size(); ++i)
      if (!held[i].contains(rel)) copies.push_back({&rel, source, i});
  }
  const auto blobs_end =
      std::stable_partition(copies.begin(), copies.end(), [](const Copy& c) { return !is_node_file(*c.rel); });
  const auto first_node = static_cast<std::size_t>(blobs_end - copies.begin());

  RepairTally tally;
  auto fail_line = [&](std::string line) {
    r.summaries.push_back(std::move(line));
    r.ok = false;
  };
  struct Outcome {
    std::optional<std::string> line;  // the failure's line
    bool copied = false;
    UniqueFd folder;
    std::vector<UniqueFd> made;
    std::optional<StagedCopy> staged;
  };
  WorkThreads threads(io_work_threads());
  for (std::size_t start = 0, n = 0; start < copies.size(); start += n) {
    const std::size_t group_end = start < first_node ? first_node : copies.size();
    n = std::min(kRepairBatch, group_end - start);
    std::vector<Outcome> out(n);
    threads.run(n, [&](std::size_t k) {
      const Copy& c = copies[start + k];
      const std::string& rel = *c.rel;
      const UsableLocation& from = locations[c.from];
      const UsableLocation& to = locations[c.to];
      const fs::path target_path = to.vault_folder / rel;
      Outcome& o = out[k];
      auto folder = open_store_folder(to.folder.get(), to.vault_folder, rel_folder(rel), true, &o.made);
      if (!folder) {
        o.line = fmt::format("{}: could not create directory '{}' for location '{}': {}", kLead,
                             path_display(target_path.parent_path()), to.info.display_name, folder.error().text);
        return;
      }
      o.folder = std::move(*folder);
      auto exists = entry_exists(o.folder.get(), rel_file_name(rel));
      IoResult<void> copied = exists ? IoResult<void>{} : io_fail(exists.error());
      if (exists && *exists) return;
      if (copied) {
        auto staged = StagedCopy::stage(from.folder.get(), rel, o.folder.get(), rel_file_name(rel));
        if (staged)
          o.staged.emplace(std::move(*staged));
        else
          copied = io_fail(staged.error());
      }
      if (!copied)
        o.line = fmt::format(kCopyFailed, kLead, rel, path_display(from.vault_folder / rel), path_display(target_path),
                             to.info.display_name, copied.error().text);
    });
    std::vector<int> to_flush;
    for (std::size_t k = 0; k < n; ++k) {
      Outcome& o = out[k];
      for (const UniqueFd& made : o.made) to_flush.push_back(made.get());
      if (!o.staged) continue;
      if (auto placed = o.staged->place(); !placed) {
        const Copy& c = copies[start + k];
        o.line = fmt::format(kCopyFailed, kLead, *c.rel, path_display(locations[c.from].vault_folder / *c.rel),
                             path_display(locations[c.to].vault_folder / *c.rel), locations[c.to].info.display_name,
                             placed.error().text);
        continue;
      }
      o.copied = true;
      to_flush.push_back(o.folder.get());
    }
    // The renames are the commits; a folder that will not flush does not undo them.
    std::vector<int> once;
    std::set<std::pair<dev_t, ino_t>> seen;
    for (const int fd : to_flush) {
      struct stat st {};
      if (::fstat(fd, &st) != 0 || seen.insert({st.st_dev, st.st_ino}).second) once.push_back(fd);
    }
    threads.run(once.size(), [&](std::size_t i) { (void)::fsync(once[i]); });
    for (std::size_t k = 0; k < n; ++k) {
      Outcome& o = out[k];
      if (o.line) fail_line(std::move(*o.line));
      if (!o.copied) continue;
      r.had_repairs = true;
      count_up(tally[{copies[start + k].to, copies[start + k].from}].missing);
    }
  }
  if (deletions) deletions->finish(every_live && !dropped, r);
  std::vector<std::string> names;
  for (const auto& l : locations) names.push_back(l.info.display_name);
  add_tally_summaries(tally, names, r.summaries);
  return r;
}

}  // namespace qs
