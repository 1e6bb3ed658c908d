/*
 * Finds key drives by listing the root of each volume and reading the header of every file with
 * the right extension. scan_dongles drops repeated mount points, scan_volume filters the entries,
 * and record_of joins the volume's facts with the header's. No state is kept between calls.
 */
#include "drives/dongle_scan.hpp"

#include <algorithm>
#include <optional>
#include <system_error>

#include "base/text.hpp"
#include "drives/dongle_info.hpp"
#include "key_pad/key_header.hpp"
#include "key_pad/pad_log.hpp"
#include "platform/folder_walk.hpp"

namespace qs {
namespace {

namespace fs = std::filesystem;

bool is_regular_file_itself(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(path, ec));
}

// A volume fact kept only when it is not blank.
std::optional<std::string> non_blank(const std::string& text) {
  std::string decoded = utf8_lossy(text);
  if (is_blank(decoded)) return std::nullopt;
  return decoded;
}

DongleRecord record_of(const VolumeInfo& volume, const fs::path& key_path, const KeySummary& key) {
  DongleRecord r;
  r.mount_point = volume.mount_point;
  r.key_path = key_path;
  // The log's name comes from the key uid, so two key files of one key on a volume share a log
  // path.
  r.log_path = volume.mount_point / otpl_file_name(key.key_uid);
  r.log_present = is_regular_file_itself(r.log_path);
  r.key_uid = key.key_uid;
  r.role = DongleRole{key.role == KeyRole::Master ? DongleRoleKind::Master : DongleRoleKind::Slave, key.role_byte};
  r.pad_bytes = key.key_len;
  r.key_len = key.key_len;
  r.dongle_name = key.dongle_name;
  r.key_name = key.key_name;
  r.drive_label = non_blank(volume.label);
  // A total of 0 is left out, so the page gets null, not a drive of no size.
  if (volume.total_bytes != 0) r.drive_capacity = volume.total_bytes;
  r.drive_filesystem = non_blank(volume.file_system);
  return r;
}

void scan_volume(const VolumeInfo& volume, std::vector<DongleRecord>& out) {
  auto entries = list_folder(volume.mount_point, {.follow_top = true});
  if (!entries) return;
  for (const FolderEntry& e : *entries) {
    if (e.kind != FolderEntryKind::File || !has_dat_extension(e.name)) continue;
    const fs::path path = volume.mount_point / e.name;
    auto key = read_key_summary_at(path);
    if (!key) continue;
    out.push_back(record_of(volume, path, *key));
  }
}

}  // namespace

bool has_dat_extension(std::string_view file_name) {
  // ".USBKEY01.dat" has its last dot at index 9 and passes; ".dat" has it at 0 and fails; "key."
  // leaves an empty extension and fails.
  const auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return iequals_ascii(file_name.substr(dot + 1), "dat");
}

std::vector<DongleRecord> scan_dongles(VolumeSource& volumes) {
  std::vector<DongleRecord> out;
  std::vector<fs::path> visited;
  for (const VolumeInfo& volume : volumes.list_volumes()) {
    const bool seen = std::any_of(visited.begin(), visited.end(),
                                  [&](const fs::path& p) { return same_path_components(p, volume.mount_point); });
    if (seen) continue;
    // Marked before the scan, so a volume that can't be listed isn't tried again under a second
    // entry. The first entry supplies the label and capacity.
    visited.push_back(volume.mount_point);
    scan_volume(volume, out);
  }
  return out;
}

}  // namespace qs
