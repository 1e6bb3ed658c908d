#include "drives/local_pad_provision.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/paths.hpp"
#include "base/text.hpp"
#include "crypto/ct.hpp"
#include "crypto/random.hpp"
#include "demo_mode/demo_config.hpp"
#include "demo_mode/demo_root.hpp"
#include "demo_mode/local_pad.hpp"
#include "drives/demo_migration.hpp"
#include "drives/dongle_info.hpp"
#include "drives/dongle_scan.hpp"
#include "drives/drive_target.hpp"
#include "drives/rescan.hpp"
#include "key_pad/drive_files.hpp"
#include "key_pad/key_file.hpp"
#include "key_pad/pad_log.hpp"
#include "key_pad/pad_usage_memory.hpp"
#include "platform/hidden_file.hpp"

namespace qs {

namespace fs = std::filesystem;

namespace {

// The configuration's key uid text as hex bytes, in the decoder's words.
std::expected<KeyUid, std::string> config_key_uid(std::string_view text) {
  const std::string_view hex = trim_ws(text);
  if (hex.empty()) return std::unexpected("No local demo pad found. Please log in first.");
  if (hex.size() % 2 != 0) return std::unexpected("Invalid key_uid hex: Odd number of digits");
  for (std::size_t i = 0; i < hex.size(); ++i)
    if (!is_hex_digit(hex[i]))
      return std::unexpected(
          fmt::format("Invalid key_uid hex: Invalid character {} at position {}", debug_quoted(hex.substr(i, 1)), i));
  if (hex.size() != 32) return std::unexpected(fmt::format("key_uid must be 16 bytes, got {}", hex.size() / 2));
  KeyUid uid{};
  auto decoded = hex_decode(hex);
  std::copy(decoded->begin(), decoded->end(), uid.begin());
  return uid;
}

// The `used` counter of the local pad's log; an absent log has spent nothing.
std::expected<std::uint64_t, std::string> local_used(const fs::path& log_path) {
  struct stat st {};
  if (::lstat(to_long_path(log_path).c_str(), &st) != 0 && errno == ENOENT) return 0;
  auto header = read_otpl_header_at(log_path);
  if (!header) return std::unexpected(fmt::format("Read demo log: {}", header.error().display()));
  return header->used;
}

std::uint64_t local_capacity() { return usable_pad_len(local_pad_len()); }

// The new drive's `used`. While the local pad still hands out ranges, the
// drive starts where it stands (or where the drive's own log of this key
// stands, when higher). Once a drive made from it has taken over, only that
// drive may hand out more: provisioned again onto a drive that holds a log
// of this key (that drive, or one whose key file a failed run did not
// write), the drive keeps its own count; any other drive hands out nothing.
std::uint64_t drive_used(std::uint64_t local_used, const DriveTarget& target) {
  if (local_used < local_capacity()) return std::max(local_used, target.old_used);
  return target.old_log ? target.old_used : local_capacity();
}

std::string provision_failure(const std::string& why) {
  diag_line(fmt::format("[provision_dongle] vault migration failed: {}", why));
  return fmt::format("Failed to migrate your existing vaults to the USB key: {}", why);
}

}  // namespace

std::expected<ProvisionResult, std::string> provision_dongle_to_usb(App& app, const std::string& mount_point) {
  const fs::path mount(mount_point);
  if (!is_drive_folder(mount)) return std::unexpected(fmt::format("Destination drive not found: {}", mount_point));
  SecretStore& pad_keys = *app.platform.secrets;
  // The local pad's files stay as they are while they are copied.
  LocalPadLock local_pad;
  auto config = load_demo_config();
  if (!config) return std::unexpected(config.error());
  auto uid = config_key_uid(config->key_uid_hex);
  if (!uid) return std::unexpected(uid.error());
  const DemoFiles local = demo_file_paths(*uid);
  struct stat st {};
  if (::stat(to_long_path(local.key_path).c_str(), &st) != 0)
    return std::unexpected("Demo key file is missing on disk.");
  if (same_folder(mount, demo_root())) return std::unexpected(std::string(kSourceDriveText));

  Name8 dongle_name{};
  os_random(dongle_name);
  const std::string name_hex = bytes_to_hex(dongle_name);
  diag_line(
      fmt::format("[provision_dongle] mount={} key_uid={} dongle_name={}", mount_point, config->key_uid_hex, name_hex));

  KeyFile key = KeyFile::open(local.key_path, pad_keys);
  auto reader = key.pad();
  if (!reader) return std::unexpected(fmt::format("Failed to open demo pad: {}", reader.error().text));
  const KeyHeader& local_header = (*reader)->header();
  if (local_header.key_uid != *uid) return std::unexpected("demo .dat key_uid does not match persisted demo config");
  if (local_header.key_len != local_pad_len())
    return std::unexpected(
        fmt::format("demo .dat payload size mismatch: expected {} got {}", local_pad_len(), local_header.key_len));

  auto target = inspect_drive_target(mount, SourceKey{*uid, local_header.dongle_name});
  if (!target) {
    diag_line(fmt::format("[provision_dongle] refused: {}", target.error()));
    return std::unexpected(target.error());
  }
  auto used = local_used(local.log_path);
  if (!used) return std::unexpected(used.error());
  *used = std::max(*used, remembered_used(*uid, local_header.dongle_name));
  auto plan = plan_demo_migration(key, local.log_path, mount);
  if (!plan) return std::unexpected(provision_failure(plan.error()));

  // The log: the drive's own catalogue is kept unless the migration brings
  // one, which must then hold every entry the drive's had.
  std::span<const std::uint8_t> kept;
  if (target->old_log) kept = catalogue_region(*target->old_log);
  if (plan->save && !kept.empty()) {
    auto old = vdir_of_log_bytes(*target->old_log, plan->key.key.span());
    auto check = check_catalogue_kept(
        old ? std::expected<VaultDirectory, std::string>(std::move(*old)) : std::unexpected(old.error().text),
        plan->catalogue);
    if (!check) return std::unexpected(check.error());
  }
  KeyHeader header;
  header.role = kRoleMaster;
  header.key_uid = *uid;
  std::copy(kDriveKeyName.begin(), kDriveKeyName.end(), header.key_name.begin());
  header.dongle_name = dongle_name;
  header.key_len = local_pad_len();
  LogHeader log = fresh_log_header(LogIdentity{*uid, header.key_name, dongle_name, kKeyHeaderLen});
  log.used = drive_used(*used, *target);

  if (auto w = write_drive_log_file(target->log_path, log_file_bytes(log, kept), "Write otpl header"); !w)
    return std::unexpected(w.error());
  // From here on the drive hands out the pad's ranges, and the local pad,
  // which stays until the migration is finalised, hands out none: before the
  // drive has its key file, the local pad's log stands at the end of its pad.
  const LogIdentity local_identity{*uid, local_header.key_name, local_header.dongle_name, kKeyHeaderLen};
  if (auto raised = raise_log_used(local.log_path, local_identity, local_capacity()); !raised)
    return std::unexpected(fmt::format("Update demo log: {}", raised.error().text));
  remember_used(*uid, dongle_name, log.used);
  if (auto at = (*reader)->seek_to(kKeyHeaderLen); !at)
    return std::unexpected(fmt::format("Seek demo pad: {}", at.error().text));
  const PadSource from_pad = [&](std::span<std::uint8_t> out) { return (*reader)->read_exact(out); };
  if (auto w = write_drive_key_file(target->key_path, header, from_pad); !w) return std::unexpected(w.error());

  if (auto migrated = run_demo_migration(*plan, target->log_path); !migrated)
    return std::unexpected(provision_failure(migrated.error()));

  if (auto h = hide_file(target->key_path); !h)
    diag_line(fmt::format("[provision_dongle] warn: could not hide .dat: {}", h.error()));
  if (auto h = hide_file(target->log_path); !h)
    diag_line(fmt::format("[provision_dongle] warn: could not hide .otpl: {}", h.error()));
  diag_line(fmt::format("[provision_dongle] success: {} + {}", path_display(target->key_path),
                        path_display(target->log_path)));
  return ProvisionResult{path_display(target->key_path), path_display(target->log_path), config->key_uid_hex, name_hex};
}

namespace {

// The drive carries the local pad itself: the same key uid and the same pad
// tail. With the local key file already gone (an earlier finalisation removed
// it but could not erase its key), the key uid alone: no pad is left to lose.
bool carries_local_pad(const DongleRecord& drive, const KeyUid& local_uid, SecretStore& pad_keys) {
  if (drive.key_uid != local_uid) return false;
  KeyFile local = KeyFile::open(demo_file_paths(local_uid).key_path, pad_keys);
  if (const IoError* e = local.open_error()) return e->kind == ErrorKind::NotFound;
  KeyFile theirs = KeyFile::open(drive.key_path, pad_keys);
  auto a = local.tail();
  auto b = theirs.tail();
  return a && b && ct_equal((*a)->span(), (*b)->span());
}

}  // namespace

std::expected<FinalizeDongleResult, std::string> finalize_dongle_migration(App& app,
                                                                           const std::string& dongle_name_hex) {
  auto decoded = hex_decode(dongle_name_hex);
  if (!decoded) return std::unexpected("Invalid dongle_name_hex");
  if (decoded->size() != 8) return std::unexpected("dongle_name_hex must be 16 chars");
  Name8 name{};
  std::copy(decoded->begin(), decoded->end(), name.begin());

  const std::vector<DongleRecord> scanned =
      app.platform.volumes ? scan_dongles(*app.platform.volumes) : std::vector<DongleRecord>{};
  const fs::path root = demo_root();
  std::optional<DongleRecord> found;
  for (const auto& r : scanned)
    if (r.dongle_name == name && !same_path_components(r.mount_point, root)) {
      found = r;
      break;
    }
  if (!found) return std::unexpected(std::string(kNewDriveNotFoundText));
  {
    LocalPadLock local_pad;
    auto config = load_demo_config();
    std::expected<KeyUid, std::string> uid =
        config ? config_key_uid(config->key_uid_hex) : std::unexpected(config.error());
    if (!uid || !carries_local_pad(*found, *uid, *app.platform.secrets)) {
      diag_line(fmt::format("[finalize_dongle] refused: the drive at {} does not carry the local pad",
                            path_display(found->mount_point)));
      return std::unexpected(std::string(kNewDriveNotFoundText));
    }
  }

  FinalizeDongleResult out;
  out.dongle_id = bytes_to_hex(found->dongle_name);
  const std::string confirmation = "Your USB key drive is ready. The temporary key on this computer has been removed.";
  out.message = confirmation;
  if (auto deleted = delete_demo_files(*app.platform.secrets); deleted) {
    diag_line("[finalize_dongle] Demo files deleted");
  } else if (deleted.error().starts_with("SECURE_DELETE_FEK_ERASE_FAILED")) {
    diag_line(
        fmt::format("[finalize_dongle] warn: pad files were unlinked but the FEK crypto-erase did not complete: {}",
                    deleted.error()));
    out.message = fmt::format(
        "Warning: secure deletion of the demo key did not complete. Please contact support if this persists. "
        "({})\n\n{}",
        deleted.error(), confirmation);
  } else {
    diag_line(fmt::format("[finalize_dongle] warn: could not delete demo files: {}", deleted.error()));
  }
  (void)rescan_and_emit(app, true, true);
  return out;
}

}  // namespace qs
