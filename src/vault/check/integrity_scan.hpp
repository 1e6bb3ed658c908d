#pragma once
// The first half of the integrity check: the MASTER drive, the vault's
// usable locations, the keys and the inventory of every node and blob file
// found on every usable location. Nothing is verified here.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/hex.hpp"
#include "key_pad/drive_keys.hpp"
#include "key_pad/integrity_keys.hpp"
#include "vault/catalogue/vdir_records.hpp"
#include "vault/check/integrity_result.hpp"
#include "vault/check/store_files.hpp"
#include "vault/objects/vault_lock.hpp"

namespace qs {

// An active and online location whose vault folder could be prepared, with
// that folder held open for the run. Its index is its place among the usable
// locations (the primary first).
struct UsableLocation {
  LocationInfo info;
  std::filesystem::path vault_folder;
  UniqueFd folder;
};

// The vault's active and online rows (primary first) in the catalogue of the
// MASTER drive (null: none) that a repair starts from; without them the run
// is stopped with its reason: "no MASTER key dongle available", "list
// locations: {}", "No active and online storage locations are available for
// this vault.". `every_location_live` (when given) tells whether every
// location of the vault is active and online.
std::optional<std::vector<LocationInfo>> start_repair(DriveKey* master, std::uint64_t vault_id,
                                                      IntegrityRunResult& result, bool* every_location_live = nullptr);

// The key uid and the keys of the MASTER key file's own pad tail: "open
// key: {}", "key file too small to derive integrity keys", "seek key tail:
// {}", "read key tail: {}", "integrity keys not available".
struct MasterKeys {
  KeyUid key_uid{};
  KeySet keys;
};
std::expected<MasterKeys, std::string> master_keys(KeyFile& master);

// Makes n, o and sys under the vault folder of every row in order and opens
// the folder. Each sub-folder that cannot be made, and a folder that then
// cannot be opened, adds "{lead}: could not prepare Stage 1 directory '{}'
// for location '{}': {}" and the row is dropped once all were tried;
// `dropped` is set then. A locator that is not an absolute path here is
// never touched ("unsupported locator path on this OS").
std::vector<UsableLocation> prepare_usable_locations(const std::vector<LocationInfo>& rows, std::uint64_t vault_id,
                                                     std::string_view lead, std::vector<std::string>& summaries,
                                                     bool& dropped);

enum class ObjectKind : std::uint8_t { Node, Blob };

struct InventoryEntry {
  ObjectKind kind = ObjectKind::Node;
  std::uint64_t node_id = 0;  // a node
  std::uint64_t file_id = 0;  // a blob: its file and its own id
  std::uint64_t blob_id = 0;
  // "{:016x}.node", or "{file:016x}/{blob:016x}.blob".
  std::string display_name;
  // One slot per usable location: where the object lies there, relative to
  // the vault folder.
  std::vector<std::optional<std::string>> paths;
};

// Objects by key, "node:{:016x}" and "blob:{:016x}:{:016x}", so that they
// are processed in one fixed order.
struct ObjectInventory {
  std::map<std::string, InventoryEntry> objects;
  // Of the MASTER's key header: the key uid bound into every node.
  KeyUid key_uid{};
  // Per usable location: the files below n and o that carry this program's
  // temporary names (files/temp_file.hpp), left by writers or killed ones.
  std::vector<std::vector<std::string>> leftovers;
};

// The id of a store file name with the extension given in lower case
// (".node", ".blob"): the name must end in it in any case to count, and the
// ending is removed when it reads all lower or all upper case; the rest is
// parsed as hexadecimal.
std::optional<std::uint64_t> store_file_id(std::string_view name, std::string_view extension);

// Adds the objects that one location's listing shows to the inventory, and
// its temporaries to the location's leftovers.
void add_to_inventory(ObjectInventory& inventory, std::size_t location, std::size_t location_count,
                      const StoreListing& listing);

struct ObjectScan {
  IntegrityRunResult result;
  std::vector<UsableLocation> locations;
  // Absent exactly when the scan stopped early (result.internal_error set).
  std::optional<ObjectInventory> inventory;
  // The keys of the MASTER's own pad tail: the installed set when it was
  // derived from that tail, else a set for this run alone.
  KeySet keys;
  // Every location of the vault is usable in this run.
  bool every_location = false;
  // The vault's lock, at the first usable location, from before the listing
  // to the end of the run: no other writer changes the store meanwhile.
  std::optional<VaultLock> lock;
};

// The texts of start_repair, "No usable storage locations available for
// integrity check.", "lock vault '{}': {}", "open key: {}", "key
// file too small to derive integrity keys", "seek key tail: {}", "read key
// tail: {}", "integrity keys not available".
ObjectScan scan_vault_objects(DriveKey* master, std::uint64_t vault_id);

}  // namespace qs
