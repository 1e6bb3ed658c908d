/*
 * Turns the volumes reported by the platform into the list of drives offered to the user.
 * list_removable_drives filters by removability, mount point and size, then look_at_root sets the
 * two content flags by passing each root entry through classify_root_entry. No state is kept
 * between calls.
 */
#include "drives/removable_drives.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <array>
#include <system_error>

#include "base/paths.hpp"
#include "base/text.hpp"
#include "key_pad/drive_files.hpp"
#include "platform/folder_walk.hpp"

namespace qs {

namespace fs = std::filesystem;

namespace {

// Entries here must be lower-case, because they are compared with an already lower-cased name.
constexpr std::array<std::string_view, 5> kIgnoredNames = {"found.000", "autorun.inf", "$recycle.bin",
                                                           "system volume information", "lost+found"};

// Changes only A to Z, so the result doesn't depend on the locale and multi-byte UTF-8 characters
// stay intact.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A failed query gives 0, which is below the minimum and so drops the drive. As an example, 4096
// blocks of 4096 bytes give 16777216, just enough to be offered.
std::uint64_t file_system_size(const fs::path& mount_point) {
  struct statvfs sv {};
  if (::statvfs(mount_point.c_str(), &sv) != 0) return 0;
  const std::uint64_t unit = sv.f_frsize != 0 ? sv.f_frsize : sv.f_bsize;
  return static_cast<std::uint64_t>(sv.f_blocks) * unit;
}

void look_at_root(const fs::path& root, RemovableDrive& drive) {
  auto entries = list_folder(root, {.follow_top = true});
  if (!entries) return;
  for (const FolderEntry& e : *entries) {
    const std::string name = lower_ascii(utf8_lossy(e.name));
    const bool regular = e.kind == FolderEntryKind::File;
    // The name test comes first, so is_key_file is asked only about regular ".dat" files. The path
    // uses the entry's own spelling, as the lower-cased one may not exist on a case-sensitive file
    // system.
    const bool key = regular && name.ends_with(".dat") && is_key_file(root / e.name);
    switch (classify_root_entry(name, key)) {
      case RootEntryKind::Key:
        drive.has_existing_key = true;
        break;
      case RootEntryKind::Other:
        drive.has_other_files = true;
        break;
      case RootEntryKind::Ignored:
        break;
    }
  }
}

}  // namespace

RootEntryKind classify_root_entry(std::string_view name, bool is_key_file) {
  const std::string lower = lower_ascii(name);
  if (lower == "orvune" || (lower.starts_with(".") && lower.ends_with(".otpl"))) return RootEntryKind::Ignored;
  if (is_key_file) return RootEntryKind::Key;
  if (std::find(kIgnoredNames.begin(), kIgnoredNames.end(), lower) != kIgnoredNames.end())
    return RootEntryKind::Ignored;
  return RootEntryKind::Other;
}

std::vector<RemovableDrive> list_removable_drives(VolumeSource* volumes) {
  std::vector<RemovableDrive> out;
  if (volumes == nullptr) return out;
  for (const VolumeInfo& volume : volumes->list_volumes()) {
    if (!volume.removable) continue;
    struct stat st {};
    if (::stat(to_long_path(volume.mount_point).c_str(), &st) != 0) continue;
    const std::uint64_t size = volume.total_bytes != 0 ? volume.total_bytes : file_system_size(volume.mount_point);
    if (size < kMinRemovableDriveBytes) continue;
    RemovableDrive drive;
    drive.mount_point = path_display(volume.mount_point);
    drive.label = utf8_lossy(volume.label);
    drive.total_bytes = size;
    drive.file_system = utf8_lossy(volume.file_system);
    look_at_root(volume.mount_point, drive);
    out.push_back(std::move(drive));
  }
  return out;
}

}  // namespace qs
