/*
 * Gathers what the integrity check needs before it looks at any object. scan_vault_objects runs
 * the steps in a fixed order: catalogue rows, prepared folders, the vault's lock, the keys, then
 * one listing per location merged into a single inventory. A step that fails stops the result and
 * returns the scan without an inventory. The index of a location in scan.locations also indexes
 * the listings, the path slots and the leftovers, so that order must stay as it is once the
 * folders are prepared.
 */
#include "vault/check/integrity_scan.hpp"

#include <fmt/format.h>

#include "base/parse_int.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "files/temp_file.hpp"
#include "formats/output_file.hpp"
#include "key_pad/dongle_pick.hpp"
#include "key_pad/pad_reader.hpp"
#include "vault/catalogue/locator_path.hpp"
#include "vault/catalogue/vdir_ops.hpp"
#include "vault/check/location_workers.hpp"
#include "vault/objects/store_layout.hpp"
#include "vault/objects/vault_texts.hpp"

namespace qs {

namespace fs = std::filesystem;

namespace {

InventoryEntry& entry_for(ObjectInventory& inventory, std::string key, std::size_t location_count) {
  // A new key gets one empty slot per location; a known key keeps the slots that earlier locations
  // filled. All calls for one inventory must therefore pass the same location_count.
  auto [it, fresh] = inventory.objects.try_emplace(std::move(key));
  if (fresh) it->second.paths.resize(location_count);
  return it->second;
}

}  // namespace

// Through the key file's pad reader: the tail is the logical one, so an
// encrypted pad gives the same keys as everywhere else. Nothing is
// installed process-wide.
std::expected<MasterKeys, std::string> master_keys(KeyFile& master) {
  auto reader = master.pad();
  if (!reader) return std::unexpected(step_text(kLeadOpenKey, reader.error().text));
  // Tested before the tail is read, so that a short key file gets its own message instead of a
  // seek or read error.
  if ((*reader)->logical_len() < kPadTailLen) return std::unexpected("key file too small to derive integrity keys");
  auto tail = master.tail_bytes();
  if (!tail) {
    const std::string& cause = tail.error().error.text;
    switch (tail.error().step) {
      case KeyFile::TailError::Step::Open:
        return std::unexpected(step_text(kLeadOpenKey, cause));
      case KeyFile::TailError::Step::Seek:
        return std::unexpected("seek key tail: " + cause);
      case KeyFile::TailError::Step::Read:
        // Leaves the switch for the return below it, which also covers a step value outside the
        // three cases.
        break;
    }
    return std::unexpected("read key tail: " + cause);
  }
  auto keys = keys_for_tail((*tail)->span());
  if (!keys) return std::unexpected("integrity keys not available");
  return MasterKeys{(*reader)->header().key_uid, std::move(*keys)};
}

std::optional<std::vector<LocationInfo>> start_repair(DriveKey* master, std::uint64_t vault_id,
                                                      IntegrityRunResult& result, bool* every_location_live) {
  if (!master) {
    result.stop(std::string(kNoMasterDongle));
    return std::nullopt;
  }
  auto rows = vault_locations_from_vdir(master->file, master->drive.log_path, vault_id);
  if (!rows) {
    result.stop(step_text(kLeadListLocations, rows.error().text));
    return std::nullopt;
  }
  std::vector<LocationInfo> live = active_online_locations(*rows);
  // Three rows of which two are live give false here. The flag is not written when the run stopped
  // earlier, so the caller has to initialise it.
  if (every_location_live) *every_location_live = live.size() == rows->size();
  if (live.empty()) {
    result.stop("No active and online storage locations are available for this vault.");
    return std::nullopt;
  }
  return live;
}

std::vector<UsableLocation> prepare_usable_locations(const std::vector<LocationInfo>& rows, std::uint64_t vault_id,
                                                     std::string_view lead, std::vector<std::string>& summaries,
                                                     bool& dropped) {
  std::vector<UsableLocation> out;
  for (const auto& row : rows) {
    const fs::path vault = vault_folder(fs::path(row.locator), vault_id);
    const bool native = locator_is_native_absolute(row.locator);
    bool prepared = true;
    // A failure does not end the loop: a locator that is not native adds three lines, one per
    // sub-folder, without create_folders being called.
    for (const fs::path& sub : {node_folder(vault), blob_folder(vault), sys_folder(vault)}) {
      std::string cause;
      if (!native) {
        cause = kUnsupportedLocatorPath;
      } else if (auto made = create_folders(sub); !made) {
        cause = made.error().text;
      } else {
        continue;
      }
      summaries.push_back(fmt::format(kStage1PrepareFailed, lead, path_display(sub), row.display_name, cause));
      prepared = false;
    }
    // Holds a value only when all three sub-folders exist and the vault folder opened, so it alone
    // decides below whether the row is kept.
    std::optional<UniqueFd> folder;
    if (prepared) {
      auto opened = open_vault_folder(vault);
      if (opened) {
        folder = std::move(*opened);
      } else {
        summaries.push_back(
            fmt::format(kStage1PrepareFailed, lead, path_display(vault), row.display_name, opened.error().text));
      }
    }
    // Kept rows close up: with rows 0, 1 and 2 and row 1 dropped, row 2 gets index 1. `dropped` is
    // only ever set here, so the caller starts it at false.
    if (folder)
      out.push_back({row, vault, std::move(*folder)});
    else
      dropped = true;
  }
  return out;
}

std::optional<std::uint64_t> store_file_id(std::string_view name, std::string_view extension) {
  // Without this test the subtraction below would wrap for a name shorter than the extension.
  if (name.size() < extension.size()) return std::nullopt;
  const std::string_view ending = name.substr(name.size() - extension.size());
  if (!iequals_ascii(ending, extension)) return std::nullopt;
  std::string upper(extension);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  // 1f.node and 1f.NODE both leave 1f to parse, while 1f.Node passes the test above but goes to
  // the parser whole, ending included.
  const std::string_view stem =
      (ending == extension || ending == upper) ? name.substr(0, name.size() - ending.size()) : name;
  auto id = parse_uint<std::uint64_t>(stem, 16);
  if (!id) return std::nullopt;
  return *id;
}

void add_to_inventory(ObjectInventory& inventory, std::size_t location, std::size_t location_count,
                      const StoreListing& listing) {
  // Only grows the list, so leftovers of locations added earlier stay; `location` must be below
  // location_count.
  if (inventory.leftovers.size() < location_count) inventory.leftovers.resize(location_count);
  // Temporaries are looked for in both lists whatever their ending. One named like
  // .tmp.repair-{id}.part has neither store extension and so gets no object entry below.
  for (const auto* files : {&listing.nodes, &listing.blobs})
    for (const std::string& rel : *files)
      if (has_own_temp_naming(rel_file_name(rel))) inventory.leftovers[location].push_back(rel);
  for (const std::string& rel : listing.nodes) {
    const auto id = store_file_id(rel_file_name(rel), kNodeExtension);
    if (!id) continue;
    // Sixteen padded digits make the map's text order the numeric order of the ids, and "blob:"
    // sorts before "node:". Two files with one id in different folders share the entry, and the
    // path listed later fills the slot.
    InventoryEntry& e = entry_for(inventory, fmt::format("node:{:016x}", *id), location_count);
    e.kind = ObjectKind::Node;
    e.node_id = *id;
    e.display_name = fmt::format("{:016x}.node", *id);
    e.paths[location] = rel;
  }
  for (const std::string& rel : listing.blobs) {
    const auto blob_id = store_file_id(rel_file_name(rel), kBlobExtension);
    if (!blob_id) continue;
    // The folder that holds the file names the file it belongs to; for a
    // file directly in o that is "o", which is no id.
    auto file_id = parse_uint<std::uint64_t>(rel_file_name(rel_folder(rel)), 16);
    if (!file_id) continue;
    // The file id is part of the key because the object is identified by both: o/ab/1f.blob
    // becomes blob:00000000000000ab:000000000000001f.
    InventoryEntry& e = entry_for(inventory, fmt::format("blob:{:016x}:{:016x}", *file_id, *blob_id), location_count);
    e.kind = ObjectKind::Blob;
    e.file_id = *file_id;
    e.blob_id = *blob_id;
    e.display_name = fmt::format("{:016x}/{:016x}.blob", *file_id, *blob_id);
    e.paths[location] = rel;
  }
}

ObjectScan scan_vault_objects(DriveKey* master, std::uint64_t vault_id) {
  ObjectScan scan;
  // An alias into the scan, so each early return below already carries the reason and the
  // summaries.
  IntegrityRunResult& r = scan.result;
  bool every_live = false;
  const auto rows = start_repair(master, vault_id, r, &every_live);
  if (!rows) return scan;
  bool dropped = false;
  scan.locations = prepare_usable_locations(*rows, vault_id, "Integrity check", r.summaries, dropped);
  // Two separate losses count: a location that start_repair left out as not live, and a live one
  // whose folders could not be prepared.
  scan.every_location = every_live && !dropped;
  if (scan.locations.empty()) {
    r.stop("No usable storage locations available for integrity check.");
    return scan;
  }
  // front() needs the check for an empty list above. The repair of missing files locks at its own
  // first usable location in the same way.
  auto lock = VaultLock::take(vault_id, scan.locations.front().vault_folder);
  if (!lock) {
    r.stop(std::move(lock.error()));
    return scan;
  }
  scan.lock.emplace(std::move(*lock));
  auto keys = master_keys(master->file);
  if (!keys) {
    r.stop(std::move(keys.error()));
    return scan;
  }
  // Moves only the key set out; key_uid stays intact in `keys` and is read below.
  scan.keys = std::move(keys->keys);

  ObjectInventory inventory;
  inventory.key_uid = keys->key_uid;
  inventory.leftovers.resize(scan.locations.size());
  // Sized before the threads start, so each worker writes its own element and nothing is
  // reallocated under it. The merge then runs on this thread, in index order, because all
  // locations share one map.
  std::vector<StoreListing> listings(scan.locations.size());
  for_each_location(listings.size(),
                    [&](std::size_t i) { listings[i] = list_store_files(scan.locations[i].folder.get()); });
  for (std::size_t i = 0; i < listings.size(); ++i) add_to_inventory(inventory, i, listings.size(), listings[i]);
  scan.inventory = std::move(inventory);
  return scan;
}

}  // namespace qs
