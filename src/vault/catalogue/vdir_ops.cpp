/*
 * Turns each catalogue operation into edits of two in-memory lists, vaults and locations, that are
 * linked only by vault_id. Reads go through read_catalogue and work on their own loaded directory,
 * while changes go through open_catalogue, edit cat->dir() and end in commit. Since nothing is
 * written before commit, a refusal after some edits simply drops them together with the
 * LockedCatalogue. A vault's storage_count repeats what its live rows already say, so an operation
 * that adds or deletes rows has to set it again before it commits.
 */
#include "vault/catalogue/vdir_ops.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "base/paths.hpp"
#include "base/text.hpp"
#include "vault/catalogue/vdir_file.hpp"
#include "vault/objects/vault_texts.hpp"

namespace qs {

namespace fs = std::filesystem;

namespace {

// The catalogue of a change, held under the log's exclusive lock until the
// change is saved (or dropped).
IoResult<LockedCatalogue> open_catalogue(KeyFile& key_file, const fs::path& log_path) {
  auto key = derive_vdir_key(key_file);
  if (!key) return io_fail(key.error());
  // The key moves into the catalogue object, because save() takes none and commit has no key to
  // give it.
  return LockedCatalogue::open(log_path, std::move(*key));
}

// A catalogue that is only read: loaded under a shared lock.
IoResult<VaultDirectory> read_catalogue(KeyFile& key_file, const fs::path& log_path) {
  auto key = derive_vdir_key(key_file);
  if (!key) return io_fail(key.error());
  return load_vdir(log_path, key->key.span());
}

// The last step of every change. touch_vdir has to come first: it brings both header counts in
// line with the lists, and the writer refuses a directory whose counts differ from them.
IoResult<void> commit(LockedCatalogue& cat) {
  touch_vdir(cat.dir());
  return cat.save();
}

std::unexpected<IoError> refuse(std::string text) { return io_fail(IoError::invalid_input(std::move(text))); }

// A NUL would hide the rest of a name wherever it is shown.
IoResult<void> refuse_nul(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return refuse("vault name contains a NUL character");
  return {};
}

// Returns a pointer into dir.vaults, or null when the id is unknown or its entry is deleted.
// Adding to dir.vaults may move the entries, so the pointer must not be used after that; adding
// locations does not affect it.
VaultEntry* find_live_vault(VaultDirectory& dir, std::uint64_t vault_id) {
  auto it = std::find_if(dir.vaults.begin(), dir.vaults.end(),
                         [&](const VaultEntry& v) { return !v.deleted && v.vault_id == vault_id; });
  return it == dir.vaults.end() ? nullptr : &*it;
}

bool live_row_of(const LocationEntry& l, std::uint64_t vault_id) { return !l.deleted && l.vault_id == vault_id; }

// Counts from the rows instead of adjusting the stored number, so an earlier mismatch in
// storage_count is corrected on the next change. The clamp keeps the cast from wrapping: 65,536
// rows would otherwise become 0.
std::uint16_t live_row_count(const VaultDirectory& dir, std::uint64_t vault_id) {
  const auto n = std::count_if(dir.locations.begin(), dir.locations.end(),
                               [&](const LocationEntry& l) { return live_row_of(l, vault_id); });
  return static_cast<std::uint16_t>(std::min<std::ptrdiff_t>(n, std::numeric_limits<std::uint16_t>::max()));
}

// The numbering of `count` new rows of a vault: target ids from 1 + the
// largest live one, priorities from `first_priority`, each refused when the
// last new row would pass its field's end (and so repeat a number).
struct Numbering {
  std::uint16_t first_target = 1;
  std::uint8_t first_priority = 0;
};

// Checks all limits before the caller adds anything. Sums are made in 64 bits, so they can be
// compared with a field's limit before they are narrowed to it.
IoResult<Numbering> number_new_rows(const VaultDirectory& dir, std::uint64_t vault_id, std::size_t count,
                                    std::uint64_t first_priority) {
  // Deleted rows take up room here too, because they stay in the list and are written with it.
  if (dir.locations.size() + count > kVdirMaxEntries)
    return refuse(fmt::format("too many locations in VDIR (at most {})", kVdirMaxEntries));
  // Only live rows count, so the number of a deleted row can come back: with live ids 1, 2 and 5
  // the next is 6, but once 5 is deleted the next is 3.
  std::uint64_t largest_target = 0;
  for (const auto& l : dir.locations)
    if (live_row_of(l, vault_id)) largest_target = std::max<std::uint64_t>(largest_target, l.target_id);
  // Must stay ahead of the priority check. For a vault created without locations, 0 + 0 - 1 would
  // wrap to the largest 64-bit value and be refused.
  if (count == 0) return Numbering{};
  if (largest_target + count > kMaxTargetId)
    return refuse(fmt::format("no target id left for this vault (at most {})", kMaxTargetId));
  // The last new row gets first_priority + count - 1. Starting at 254, two rows end at 255 and
  // pass, while three would need 256 and are refused.
  if (first_priority + count - 1 > kMaxPriority)
    return refuse(fmt::format("no priority left for this vault (at most {})", kMaxPriority));
  return Numbering{static_cast<std::uint16_t>(largest_target + 1), static_cast<std::uint8_t>(first_priority)};
}

// Builds the i-th row of a batch: with first_target 6 and first_priority 3, i = 2 gives target id
// 8 and priority 5. The narrowing casts lose nothing as long as num came from number_new_rows for
// a batch larger than i.
LocationEntry new_row(const NewLocation& n, std::uint64_t vault_id, const Numbering& num, std::size_t i,
                      std::uint64_t now) {
  LocationEntry e;
  e.vault_id = vault_id;
  e.target_id = static_cast<std::uint16_t>(num.first_target + i);
  e.kind = n.kind;
  e.priority = static_cast<std::uint8_t>(num.first_priority + i);
  e.active = n.active;
  e.locator = n.locator;
  e.display_name = n.display_name;
  e.created_unix = e.updated_unix = now;
  return e;
}

RemovedLocation removed_of(const LocationEntry& l) {
  return RemovedLocation{l.locator, l.display_name, l.vault_id, l.target_id, l.active, l.kind};
}

// Reads the entry back through vault_list_entries, so callers return the same form that a listing
// gives. Empty when no live vault has the id.
std::optional<VaultListEntry> list_entry_for(const VaultDirectory& dir, std::uint64_t vault_id) {
  for (auto& e : vault_list_entries(dir.vaults))
    if (e.vault_id == vault_id) return e;
  return std::nullopt;
}

// Soft-deletes the first live row of the vault that matches, then recounts
// the vault's live rows.
template <class Match>
IoResult<RemovedLocation> delete_row(KeyFile& key_file, const fs::path& log_path, std::uint64_t vault_id, Match match) {
  auto cat = open_catalogue(key_file, log_path);
  if (!cat) return io_fail(cat.error());
  // The live and vault tests run before match, so a matcher needs to compare only its own field
  // and cannot reach another vault's rows.
  auto row = std::find_if(cat->dir().locations.begin(), cat->dir().locations.end(),
                          [&](const LocationEntry& l) { return live_row_of(l, vault_id) && match(l); });
  if (row == cat->dir().locations.end()) return refuse(std::string(kLocationNotFound));
  const std::uint64_t now = unix_now();
  row->deleted = true;
  row->updated_unix = now;
  // The row is looked up before the vault, so an unknown vault id without rows reports a missing
  // location. This refusal is reached only when live rows belong to a vault that is not live, and
  // the row edits above are then dropped unsaved.
  VaultEntry* vault = find_live_vault(cat->dir(), vault_id);
  if (!vault) return refuse(std::string(kVaultIdNotFound));
  // Has to follow the setting of row->deleted, or the row just removed would still be counted.
  vault->storage_count = live_row_count(cat->dir(), vault_id);
  vault->updated_unix = now;
  RemovedLocation removed = removed_of(*row);
  if (auto saved = commit(*cat); !saved) return io_fail(saved.error());
  return removed;
}

}  // namespace

void touch_vdir(VaultDirectory& dir) {
  // At 4,294,967,295 the generation stays put instead of wrapping to 0, so it never goes
  // backwards.
  if (dir.generation < std::numeric_limits<std::uint32_t>::max()) ++dir.generation;
  dir.updated_unix = unix_now();
  // The operations refuse to grow a list past the u16 count; a list that is
  // longer anyway is refused by the writer, which finds the count wrong.
  dir.vault_count = static_cast<std::uint16_t>(std::min<std::size_t>(dir.vaults.size(), kVdirMaxEntries));
  dir.location_count = static_cast<std::uint16_t>(std::min<std::size_t>(dir.locations.size(), kVdirMaxEntries));
}

// Keeps catalogue order and leaves out deleted vaults.
std::vector<VaultListEntry> vault_list_entries(const std::vector<VaultEntry>& vaults) {
  std::vector<VaultListEntry> out;
  for (const auto& v : vaults)
    if (!v.deleted)
      out.push_back(
          VaultListEntry{v.vault_id, v.name, v.storage_count, v.requires_pin, v.requires_totp, v.updated_unix});
  return out;
}

IoResult<std::vector<VaultListEntry>> list_vdir_vaults(KeyFile& key_file, const fs::path& log_path) {
  auto dir = read_catalogue(key_file, log_path);
  if (!dir) return io_fail(dir.error());
  return vault_list_entries(dir->vaults);
}

IoResult<VaultListEntry> create_vdir_vault(KeyFile& key_file, const fs::path& log_path, std::string_view name,
                                           std::vector<NewLocation> locations) {
  if (auto ok = refuse_nul(name); !ok) return io_fail(ok.error());
  auto cat = open_catalogue(key_file, log_path);
  if (!cat) return io_fail(cat.error());
  VaultDirectory& dir = cat->dir();
  // One time is shared by the new vault and its rows. The catalogue's own updated_unix is taken
  // later, in touch_vdir, and may differ.
  const std::uint64_t now = unix_now();

  if (dir.vaults.size() >= kVdirMaxEntries)
    return refuse(fmt::format("too many vaults in VDIR (at most {})", kVdirMaxEntries));
  // A search for the maximum rather than a look at the last entry, so the result does not depend
  // on the ids being stored in order.
  std::uint64_t largest_id = 0;
  for (const auto& v : dir.vaults) largest_id = std::max(largest_id, v.vault_id);
  if (largest_id == std::numeric_limits<std::uint64_t>::max()) return refuse("no vault id left in VDIR");
  const std::uint64_t id = largest_id + 1;

  // Order decides the numbers. Given an active Dropbox, an inactive Local and an active Local
  // location, the active Local one moves to the front with target id 1 and priority 0, Dropbox
  // gets 2 and 1, and the inactive Local one 3 and 2.
  std::stable_partition(locations.begin(), locations.end(),
                        [](const NewLocation& l) { return l.active && l.kind == LocationKind::Local; });
  auto num = number_new_rows(dir, id, locations.size(), 0);
  if (!num) return io_fail(num.error());

  VaultEntry entry;
  entry.vault_id = id;
  entry.name = std::string(name);
  entry.created_unix = entry.updated_unix = now;
  // The cast cannot lose anything, because number_new_rows has already refused more than 65,535
  // locations.
  entry.storage_count = static_cast<std::uint16_t>(locations.size());
  dir.vaults.push_back(std::move(entry));
  for (std::size_t i = 0; i < locations.size(); ++i) dir.locations.push_back(new_row(locations[i], id, *num, i, now));

  if (auto saved = commit(*cat); !saved) return io_fail(saved.error());
  auto created = list_entry_for(dir, id);
  if (!created) return io_fail(IoError::other("created vault missing"));
  return *created;
}

IoResult<DeletedVault> delete_vdir_vault(KeyFile& key_file, const fs::path& log_path, std::uint64_t vault_id) {
  auto cat = open_catalogue(key_file, log_path);
  if (!cat) return io_fail(cat.error());
  VaultEntry* vault = find_live_vault(cat->dir(), vault_id);
  if (!vault) return refuse(std::string(kVaultIdNotFound));
  const std::uint64_t now = unix_now();
  vault->deleted = true;
  vault->updated_unix = now;
  // Set directly instead of recounted, because the loop below deletes every live row of this
  // vault.
  vault->storage_count = 0;
  DeletedVault out{vault->name, {}, vault_id};
  for (auto& l : cat->dir().locations) {
    if (!live_row_of(l, vault_id)) continue;
    l.deleted = true;
    l.updated_unix = now;
    out.removed_locations.push_back(removed_of(l));
  }
  if (auto saved = commit(*cat); !saved) return io_fail(saved.error());
  return out;
}

IoResult<VaultListEntry> rename_vdir_vault(KeyFile& key_file, const fs::path& log_path, std::uint64_t vault_id,
                                           std::string_view new_name) {
  // The name is checked before the catalogue is opened, so a bad one is refused without deriving
  // the key or taking the lock.
  const std::string_view name = trim_ws(new_name);
  if (name.empty()) return refuse(std::string(kVaultNameEmpty));
  if (auto ok = refuse_nul(name); !ok) return io_fail(ok.error());
  auto cat = open_catalogue(key_file, log_path);
  if (!cat) return io_fail(cat.error());
  VaultEntry* vault = find_live_vault(cat->dir(), vault_id);
  if (!vault) return refuse(std::string(kVaultIdNotFound));
  vault->name = std::string(name);
  vault->updated_unix = unix_now();
  if (auto saved = commit(*cat); !saved) return io_fail(saved.error());
  auto renamed = list_entry_for(cat->dir(), vault_id);
  if (!renamed) return io_fail(IoError::other("renamed vault missing"));
  return *renamed;
}

// Replaces both flags on every call, so a caller changing one must pass the current value of the
// other. The generation goes up even if neither flag changes.
IoResult<void> set_vdir_auth_flags(KeyFile& key_file, const fs::path& log_path, std::uint64_t vault_id,
                                   bool requires_pin, bool requires_totp) {
  auto cat = open_catalogue(key_file, log_path);
  if (!cat) return io_fail(cat.error());
  VaultEntry* vault = find_live_vault(cat->dir(), vault_id);
  if (!vault) return refuse(std::string(kVaultIdNotFound));
  vault->requires_pin = requires_pin;
  vault->requires_totp = requires_totp;
  vault->updated_unix = unix_now();
  return commit(*cat);
}

IoResult<std::vector<LocationInfo>> add_vdir_locations(KeyFile& key_file, const fs::path& log_path,
                                                       std::uint64_t vault_id,
                                                       const std::vector<NewLocation>& locations) {
  auto cat = open_catalogue(key_file, log_path);
  if (!cat) return io_fail(cat.error());
  VaultDirectory& dir = cat->dir();
  VaultEntry* vault = find_live_vault(dir, vault_id);
  if (!vault) return refuse(std::string(kVaultIdNotFound));

  std::vector<std::string> keys;
  // Optional, so that a vault without live rows starts at priority 0, while one whose only row has
  // priority 0 continues at 1.
  std::optional<std::uint8_t> largest_priority;
  for (const auto& l : dir.locations) {
    if (!live_row_of(l, vault_id)) continue;
    keys.emplace_back(locator_compare_key(l.locator));
    largest_priority = std::max(largest_priority.value_or(0), l.priority);
  }
  // Widened before adding: after priority 255 this becomes 256, which number_new_rows refuses,
  // instead of wrapping to 0.
  const std::uint64_t first_priority = largest_priority ? std::uint64_t{*largest_priority} + 1 : 0;

  for (const auto& n : locations) {
    const std::string_view key = locator_compare_key(n.locator);
    if (key.empty()) return refuse("location locator is empty");
    if (std::find(keys.begin(), keys.end(), key) != keys.end())
      return refuse(fmt::format("location already exists for this vault: {}", key));
    // Each accepted key joins the list, so duplicates within the batch are found as well: "/mnt/a"
    // followed by "/mnt/a/" is refused. The key serves only for comparing; the row stores the
    // locator as given.
    keys.emplace_back(key);
  }
  auto num = number_new_rows(dir, vault_id, locations.size(), first_priority);
  if (!num) return io_fail(num.error());

  const std::uint64_t now = unix_now();
  for (std::size_t i = 0; i < locations.size(); ++i)
    dir.locations.push_back(new_row(locations[i], vault_id, *num, i, now));
  // The vault pointer is still valid here, because only dir.locations has grown.
  vault->storage_count = live_row_count(dir, vault_id);
  vault->updated_unix = now;
  if (auto saved = commit(*cat); !saved) return io_fail(saved.error());
  return location_infos_for_vault(dir.locations, vault_id);
}

IoResult<RemovedLocation> delete_vdir_location(KeyFile& key_file, const fs::path& log_path, std::uint64_t vault_id,
                                               std::uint16_t target_id) {
  return delete_row(key_file, log_path, vault_id, [&](const LocationEntry& l) { return l.target_id == target_id; });
}

IoResult<RemovedLocation> delete_vdir_location_by_locator(KeyFile& key_file, const fs::path& log_path,
                                                          std::uint64_t vault_id, std::string_view locator) {
  // Stricter than the duplicate check in add_vdir_locations: a row stored as "/mnt/a/" is not
  // found by "/mnt/a".
  return delete_row(key_file, log_path, vault_id, [&](const LocationEntry& l) { return l.locator == locator; });
}

// Returns a view into the argument, so the text must outlive the key. " /mnt/a// " gives "/mnt/a",
// and "/" alone gives an empty key, which add_vdir_locations refuses. Letter case is kept and
// counts.
std::string_view locator_compare_key(std::string_view locator) {
  std::string_view key = trim_ws(locator);
  while (!key.empty() && (key.back() == '\\' || key.back() == '/')) key.remove_suffix(1);
  return key;
}

bool location_is_online(std::string_view locator) {
  // A NUL would cut the path short in every system call.
  if (!is_absolute_path(locator) || locator.find('\0') != std::string_view::npos) return false;
  struct stat st {};
  // Any failure of stat, a denied permission as well as a missing path, counts as offline.
  if (::stat(to_long_path(fs::path(std::string(locator))).c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode);
}

// Makes a file system check for each live row with an absolute path, so a slow mount slows the
// listing. The online state is a snapshot and may be out of date by the time it is used.
std::vector<LocationInfo> location_infos_for_vault(const std::vector<LocationEntry>& locations,
                                                   std::uint64_t vault_id) {
  std::vector<LocationInfo> out;
  for (const auto& l : locations) {
    if (!live_row_of(l, vault_id)) continue;
    out.push_back(LocationInfo{l.target_id, l.kind, std::string(location_kind_name(l.kind)), l.priority, l.active,
                               l.display_name, l.locator, location_is_online(l.locator), l.updated_unix});
  }
  // Target id settles equal priorities: rows with (priority, target id) of (1, 2), (0, 5) and (0,
  // 3) come out as targets 3, 5, 2.
  std::stable_sort(out.begin(), out.end(), [](const LocationInfo& a, const LocationInfo& b) {
    return a.priority != b.priority ? a.priority < b.priority : a.target_id < b.target_id;
  });
  return out;
}

IoResult<std::vector<LocationInfo>> vault_locations_from_vdir(KeyFile& key_file, const fs::path& log_path,
                                                              std::uint64_t vault_id) {
  auto dir = read_catalogue(key_file, log_path);
  if (!dir) return io_fail(dir.error());
  return location_infos_for_vault(dir->locations, vault_id);
}

bool keep_active_online_locations(const LocationInfo& info) { return info.active && info.online; }

// Does not sort, so the input must already be in location order for the first result to be the
// primary.
std::vector<LocationInfo> active_online_locations(const std::vector<LocationInfo>& infos) {
  std::vector<LocationInfo> out;
  std::copy_if(infos.begin(), infos.end(), std::back_inserter(out), keep_active_online_locations);
  return out;
}

}  // namespace qs
