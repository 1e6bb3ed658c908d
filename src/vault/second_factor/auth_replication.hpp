#pragma once
// Where a vault's auth blob lives: one copy in the "sys" folder of every
// active location. Writing is strict (every active location or none of those
// written in the call), deletion reports every copy it could not remove, and
// reading takes the first copy that parses.
//
// A location is reachable when it is online and its locator is an absolute
// path on this system; any other active location counts as offline here.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "key_pad/dongle_pick.hpp"
#include "key_pad/drive_keys.hpp"
#include "state/app_state.hpp"
#include "state/dongle_record.hpp"
#include "vault/catalogue/vdir_records.hpp"
#include "vault/second_factor/auth_blob.hpp"

namespace qs {

// The first MASTER record, or "no MASTER key dongle available".
std::expected<DongleRecord, std::string> require_master_dongle(const DongleList& dongles);
// The first MASTER record, else the first SLAVE record: "no key dongle available".
std::expected<DongleRecord, std::string> require_key_dongle(const DongleList& dongles);
// The pad tail of the drive's key file (the texts of KeyFile::tail).
std::expected<std::span<const std::uint8_t>, std::string> auth_tail(DriveKey& key);

// The vault's active rows in location order, all reachable: "list locations:
// {}", "No active storage locations are configured for this vault.", "Some
// vault locations are offline or unreachable: {name} ({locator}) | ...".
std::expected<std::vector<LocationInfo>, std::string> check_auth_locations(DriveKey& key, std::uint64_t vault_id);

// The blob's name comes from the drive's pad tail: its read error comes
// first, unchanged.
//
// Writes the blob at every active location and answers the paths written;
// each copy is flushed to its device before the next is written. Any
// failure fails with "replicate_auth_blob_strict: failed to write auth blob
// to all active locations: " and one text per failed location ("create dir
// '{}': {}", "write '{}': {}") joined by " | ", and undoes the copies
// written in this call: they are removed, or, when the blob replaces
// `replaced`, that one is written back over them, so that a protected vault
// never loses every copy.
std::expected<std::vector<std::string>, std::string> replicate_auth_blob_strict(DriveKey& key, std::uint64_t vault_id,
                                                                                const AuthBlob& blob,
                                                                                const AuthBlob* replaced = nullptr);
// Writes the blob back at every active location, keeping every copy written
// even when others fail: "restore auth blob: " and the texts of the failed
// locations joined by " | ".
std::expected<std::vector<std::string>, std::string> restore_auth_blob(DriveKey& key, std::uint64_t vault_id,
                                                                       const AuthBlob& blob);
// Removes the blob from every active location and answers the paths removed;
// a copy that is not there is no failure. "delete_auth_blob_strict: failed to
// remove auth blob from all active locations: " and "remove '{}': {}" texts;
// copies removed before stay removed.
std::expected<std::vector<std::string>, std::string> delete_auth_blob_strict(DriveKey& key, std::uint64_t vault_id);

struct FoundAuthBlob {
  AuthBlob blob;
  std::filesystem::path path;
};

// The first copy that parses, over the active reachable locations in order:
// "list locations: {}"; when none parses, "no location holds a readable auth
// blob (looked at: {name} '{path}': {cause} | ...)" naming every copy tried;
// "auth blob not found in any active+online location" when there was no
// such location. Whether the secret inside opens is the caller's question.
std::expected<FoundAuthBlob, std::string> read_auth_blob_any(DriveKey& key, std::uint64_t vault_id);

}  // namespace qs
