/*
 * Gathers what a drive already holds before a key file is written to it, and decides whether that
 * write may go ahead. inspect_drive_target fills a DriveTarget or returns the text of a refusal.
 * The caller takes the new log's counter from its old_used, and catalogue_region and
 * log_file_bytes split an old log and join its catalogue to a new header. When a new catalogue is
 * to replace the drive's own, check_catalogue_kept has to pass before the log is written.
 */
#include "drives/drive_target.hpp"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/paths.hpp"
#include "drives/dongle_info.hpp"
#include "files/whole_file.hpp"
#include "key_pad/drive_files.hpp"
#include "key_pad/key_header.hpp"

namespace qs {

namespace fs = std::filesystem;

bool is_drive_folder(const fs::path& path) {
  struct stat st {};
  return ::stat(to_long_path(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool same_folder(const fs::path& a, const fs::path& b) {
  struct stat sa {
  }, sb{};
  if (::stat(to_long_path(a).c_str(), &sa) == 0 && ::stat(to_long_path(b).c_str(), &sb) == 0)
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  // Reached when either stat fails. Only the spelling of the paths is left to compare, so two
  // aliases of a missing folder count as different.
  return same_path_components(a, b);
}

std::expected<DriveTarget, std::string> inspect_drive_target(const fs::path& mount, const SourceKey& source) {
  DriveTarget t;
  t.key_path = drive_key_path(mount);
  t.log_path = otpl_log_path(mount, source.key_uid);
  if (auto existing = key_header_at(t.key_path)) {
    if (existing->key_uid != source.key_uid) return std::unexpected(std::string(kForeignKeyText));
    t.same_key = true;
  }
  if (auto keys = key_files_at_root(mount)) {
    for (const auto& path : *keys) {
      auto h = key_header_at(path);
      // Both fields must match. A drive provisioned earlier from this source shares its uid but
      // has a name of its own, so it can be provisioned again.
      if (h && h->key_uid == source.key_uid && h->dongle_name == source.dongle_name)
        return std::unexpected(std::string(kSourceDriveText));
    }
  }
  auto log = read_whole_file(to_long_path(t.log_path));
  if (!log) {
    // A missing log is the normal case of a new drive. Any other read error refuses, because the
    // old counter is then unknown and a new log could lower it.
    if (log.error().kind == ErrorKind::NotFound) return t;
    return std::unexpected(fmt::format("Read existing log '{}': {}", path_display(t.log_path), log.error().text));
  }
  const std::span<const std::uint8_t> bytes(*log);
  // first() must not be asked for more bytes than there are, so a file shorter than the header
  // goes to the parser as it is.
  auto header = parse_otpl_header(bytes.first(std::min(bytes.size(), LogHeader::SIZE)));
  if (!header)
    return std::unexpected(fmt::format("Read existing log '{}': {}", path_display(t.log_path), header.error().debug()));
  t.old_used = header->used;
  t.old_log = std::move(*log);
  return t;
}

std::span<const std::uint8_t> catalogue_region(std::span<const std::uint8_t> log) {
  // subspan needs an offset inside the log. With a 96-byte header, a 100-byte log yields its last
  // 4 bytes and a 40-byte one yields nothing.
  if (log.size() <= LogHeader::SIZE) return {};
  return log.subspan(LogHeader::SIZE);
}

std::vector<std::uint8_t> log_file_bytes(const LogHeader& header, std::span<const std::uint8_t> catalogue) {
  const auto head = build_otpl_header(header);
  std::vector<std::uint8_t> out(head.size() + catalogue.size());
  std::copy(head.begin(), head.end(), out.begin());
  std::copy(catalogue.begin(), catalogue.end(), out.begin() + static_cast<std::ptrdiff_t>(head.size()));
  return out;
}

// Checks one direction only: entries found just in `next` don't matter, and an empty `old` passes.
// An entry live in `old` but soft-deleted in `next` counts as lost.
bool keeps_entries(const VaultDirectory& old, const VaultDirectory& next) {
  for (const auto& v : old.vaults) {
    if (v.deleted) continue;
    const bool kept = std::any_of(next.vaults.begin(), next.vaults.end(), [&](const VaultEntry& n) {
      return !n.deleted && n.vault_id == v.vault_id && n.created_unix == v.created_unix && n.name == v.name;
    });
    if (!kept) return false;
  }
  for (const auto& l : old.locations) {
    if (l.deleted) continue;
    const bool kept = std::any_of(next.locations.begin(), next.locations.end(), [&](const LocationEntry& n) {
      return !n.deleted && n.vault_id == l.vault_id && n.target_id == l.target_id && n.created_unix == l.created_unix &&
             n.locator == l.locator;
    });
    if (!kept) return false;
  }
  return true;
}

std::expected<void, std::string> check_catalogue_kept(const std::expected<VaultDirectory, std::string>& old_catalogue,
                                                      const VaultDirectory& next) {
  // An unreadable catalogue is treated as a loss, since nothing can show that its entries survive.
  if (!old_catalogue) return std::unexpected(fmt::format("{} ({})", kCatalogueLossText, old_catalogue.error()));
  if (!keeps_entries(*old_catalogue, next)) return std::unexpected(std::string(kCatalogueLossText));
  return {};
}

}  // namespace qs
