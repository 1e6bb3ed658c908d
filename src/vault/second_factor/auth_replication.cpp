/*
 * Turns a vault's active locations into one auth blob path each, then writes, restores, removes or
 * reads the copies there. The file name is computed from the drive's pad tail and the vault id, so
 * both are needed before a copy can be found. Operations that change copies resolve the whole path
 * list first and touch no file if one active location is unreachable. Reading is looser: it skips
 * such locations and stops at the first copy that parses.
 */
#include "vault/second_factor/auth_replication.hpp"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/paths.hpp"
#include "files/write_faults.hpp"
#include "formats/output_file.hpp"
#include "key_pad/dongle_pick.hpp"
#include "vault/catalogue/locator_path.hpp"
#include "vault/catalogue/vdir_ops.hpp"
#include "vault/objects/vault_texts.hpp"

namespace qs {

namespace fs = std::filesystem;

namespace {

// Both tests matter: the locator becomes the base of paths that are created, written and unlinked,
// so being online is not enough.
bool reachable(const LocationInfo& row) { return row.online && locator_is_native_absolute(row.locator); }

// The blob's path at every active location, all of them reachable.
std::expected<std::vector<fs::path>, std::string> active_blob_paths(DriveKey& key, std::uint64_t vault_id) {
  auto tail = auth_tail(key);
  if (!tail) return std::unexpected(std::move(tail.error()));
  auto rows = check_auth_locations(key, vault_id);
  if (!rows) return std::unexpected(std::move(rows.error()));
  const std::string name = auth_blob_file_name(*tail, vault_id);
  std::vector<fs::path> out;
  for (const auto& row : *rows) out.push_back(vault_sys_dir(row.locator, vault_id) / name);
  return out;
}

// The copies written at the paths, in order, and one text per path that
// could not take one.
struct CopyWrites {
  // Positions here need not match the input: for paths A, B, C with B failing, this holds A, C and
  // failures holds one text.
  std::vector<fs::path> written;
  std::vector<std::string> failures;
};

// Carries on past a failing path, so the caller's error can name every bad location at once.
// Undoing is left to the caller, which knows whether partial results may stay.
CopyWrites write_copies(const std::vector<fs::path>& paths, const AuthBlob& blob) {
  CopyWrites out;
  for (const fs::path& path : paths) {
    const fs::path sys = path.parent_path();
    if (auto made = create_folders(sys); !made) {
      out.failures.push_back(fmt::format("{} '{}': {}", kStepCreateDir, path_display(sys), made.error().text));
      continue;
    }
    if (auto w = write_auth_blob(blob, path); !w) {
      out.failures.push_back(fmt::format("write '{}': {}", path_display(path), w.error()));
      continue;
    }
    out.written.push_back(path);
  }
  return out;
}

std::vector<std::string> displayed(const std::vector<fs::path>& paths) {
  std::vector<std::string> out;
  for (const auto& path : paths) out.push_back(path_display(path));
  return out;
}

}  // namespace

std::expected<DongleRecord, std::string> require_master_dongle(const DongleList& dongles) {
  if (auto master = first_master_dongle(dongles)) return std::move(*master);
  return std::unexpected(std::string(kNoMasterDongle));
}

// Unlocking accepts either kind of record, while setting up and removing the factor go through
// require_master_dongle.
std::expected<DongleRecord, std::string> require_key_dongle(const DongleList& dongles) {
  if (auto master = first_master_dongle(dongles)) return std::move(*master);
  if (auto slave = first_slave_dongle(dongles)) return std::move(*slave);
  return std::unexpected(std::string(kNoKeyDongle));
}

// The span owns no bytes, so use it only while the DriveKey it came from is alive.
std::expected<std::span<const std::uint8_t>, std::string> auth_tail(DriveKey& key) {
  auto tail = key.file.tail();
  if (!tail) return std::unexpected(std::move(tail.error()));
  return (*tail)->span();
}

// Inactive rows are dropped before reachability is tested, so a retired location that is offline
// blocks nothing. With two active rows and one inactive offline row, two rows come back; if one of
// the two goes offline, the call fails and names it.
std::expected<std::vector<LocationInfo>, std::string> check_auth_locations(DriveKey& key, std::uint64_t vault_id) {
  auto rows = vault_locations_from_vdir(key.file, key.drive.log_path, vault_id);
  if (!rows) return std::unexpected(step_text(kLeadListLocations, rows.error().text));
  std::vector<LocationInfo> active;
  for (auto& row : *rows)
    if (row.active) active.push_back(std::move(row));
  // Without this, a strict write over zero paths would have no failures and report success with no
  // copy stored.
  if (active.empty()) return std::unexpected("No active storage locations are configured for this vault.");
  std::vector<std::string> offline;
  for (const auto& row : active)
    if (!reachable(row)) offline.push_back(fmt::format("{} ({})", row.display_name, row.locator));
  if (!offline.empty())
    return std::unexpected(
        fmt::format("Some vault locations are offline or unreachable: {}", fmt::join(offline, " | ")));
  return active;
}

std::expected<std::vector<std::string>, std::string> replicate_auth_blob_strict(DriveKey& key, std::uint64_t vault_id,
                                                                                const AuthBlob& blob,
                                                                                const AuthBlob* replaced) {
  auto paths = active_blob_paths(key, vault_id);
  if (!paths) return std::unexpected(std::move(paths.error()));
  CopyWrites w = write_copies(*paths, blob);
  if (!w.failures.empty()) {
    // Only paths written in this call are undone: if A and B succeed and C fails, A and B get the
    // replaced blob back, or are unlinked when there is none. The undo's own results are dropped,
    // so the answer stays the first cause.
    if (replaced) {
      (void)write_copies(w.written, *replaced);
    } else {
      for (const auto& path : w.written) (void)::unlink(path.c_str());
    }
    return std::unexpected(
        fmt::format("replicate_auth_blob_strict: failed to write auth blob to all active locations: {}",
                    fmt::join(w.failures, " | ")));
  }
  return displayed(w.written);
}

// Unlike the strict write, a partial result is kept. remove_totp_factor sets the catalogue flag
// again only if this succeeds everywhere.
std::expected<std::vector<std::string>, std::string> restore_auth_blob(DriveKey& key, std::uint64_t vault_id,
                                                                       const AuthBlob& blob) {
  auto paths = active_blob_paths(key, vault_id);
  if (!paths) return std::unexpected(step_text(kLeadRestoreAuthBlob, paths.error()));
  CopyWrites w = write_copies(*paths, blob);
  if (!w.failures.empty())
    return std::unexpected(fmt::format("{}: {}", kLeadRestoreAuthBlob, fmt::join(w.failures, " | ")));
  return displayed(w.written);
}

std::expected<std::vector<std::string>, std::string> delete_auth_blob_strict(DriveKey& key, std::uint64_t vault_id) {
  auto paths = active_blob_paths(key, vault_id);
  if (!paths) return std::unexpected(std::move(paths.error()));

  std::vector<std::string> removed;
  std::vector<std::string> failures;
  for (const fs::path& path : *paths) {
    std::string cause;
    // The fault check comes before unlink, so an injected failure leaves the copy in place.
    if (auto f = injected_write_fault(WriteStep::AuthBlobRemove); !f) {
      cause = f.error().text;
    } else if (::unlink(path.c_str()) == 0) {
      removed.push_back(path_display(path));
      continue;
    } else if (errno == ENOENT) {
      // A missing copy is neither removed nor failed, so repeating a finished deletion succeeds
      // with an empty list.
      continue;
    } else {
      cause = errno_text(errno);
    }
    failures.push_back(fmt::format("remove '{}': {}", path_display(path), cause));
  }
  if (!failures.empty())
    return std::unexpected(
        fmt::format("delete_auth_blob_strict: failed to remove auth blob from all active locations: {}",
                    fmt::join(failures, " | ")));
  return removed;
}

std::expected<FoundAuthBlob, std::string> read_auth_blob_any(DriveKey& key, std::uint64_t vault_id) {
  auto tail = auth_tail(key);
  if (!tail) return std::unexpected(std::move(tail.error()));
  // Takes the raw rows instead of check_auth_locations, which would refuse the read because of a
  // single offline location.
  auto rows = vault_locations_from_vdir(key.file, key.drive.log_path, vault_id);
  if (!rows) return std::unexpected(step_text(kLeadListLocations, rows.error().text));
  const std::string name = auth_blob_file_name(*tail, vault_id);
  std::vector<std::string> looked;
  for (const auto& row : *rows) {
    if (!row.active || !reachable(row)) continue;
    const fs::path path = vault_sys_dir(row.locator, vault_id) / name;
    auto bytes = read_auth_blob_bytes(path);
    // Read and parse errors end up in the same result, so a missing copy and a damaged one are
    // both noted and the loop moves on.
    auto blob = bytes ? parse_auth_blob(*bytes) : std::unexpected(bytes.error().text);
    if (blob) return FoundAuthBlob{std::move(*blob), path};
    looked.push_back(fmt::format("{} '{}': {}", row.display_name, path_display(path), blob.error()));
  }
  // Each location tried either returns or adds a text, so an empty list means that no active
  // location was reachable.
  if (!looked.empty())
    return std::unexpected(
        fmt::format("no location holds a readable auth blob (looked at: {})", fmt::join(looked, " | ")));
  return std::unexpected("auth blob not found in any active+online location");
}

}  // namespace qs
