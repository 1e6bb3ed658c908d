#pragma once
// The removable drives a key drive can be made on: what the migration and
// backup wizards offer the user.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/record_fields.hpp"
#include "platform/volume_source.hpp"

namespace qs {

// Drives smaller than this are not offered.
inline constexpr std::uint64_t kMinRemovableDriveBytes = 16 * 1024 * 1024;
static_assert(kMinRemovableDriveBytes == 16777216);

struct RemovableDrive {
  std::string mount_point;
  std::string label;
  std::uint64_t total_bytes = 0;
  std::string file_system;
  // A key file lies at the root.
  bool has_existing_key = false;
  // The root holds something that is neither a key file nor an ignored name.
  bool has_other_files = false;
  friend bool operator==(const RemovableDrive&, const RemovableDrive&) = default;
};

constexpr auto record_description(RecordTag<RemovableDrive>) {
  return describe_record<RemovableDrive>(
      "RemovableDrive", field("mount_point", &RemovableDrive::mount_point), field("label", &RemovableDrive::label),
      field("total_bytes", &RemovableDrive::total_bytes), field("file_system", &RemovableDrive::file_system),
      field("has_existing_key", &RemovableDrive::has_existing_key),
      field("has_other_files", &RemovableDrive::has_other_files));
}

// What a root entry counts as, by its name (ASCII letters lower-cased) and
// whether it is a key file: "orvune" and "."...".otpl" are ignored first, then
// a key file (a regular file ending in ".dat" whose header is valid) is a
// key, then "found.000", "autorun.inf", "$recycle.bin",
// "system volume information" and "lost+found" are ignored; anything else is
// another file.
enum class RootEntryKind : std::uint8_t { Ignored, Key, Other };
RootEntryKind classify_root_entry(std::string_view name, bool is_key_file);

// Every removable volume of the source of at least kMinRemovableDriveBytes
// (a size the source does not know is taken from the file system), in the
// source's order, with its two flags. A volume whose mount point can't be
// read is left out; one whose root can't be listed is listed with both flags
// false. Never fails.
std::vector<RemovableDrive> list_removable_drives(VolumeSource* volumes);

}  // namespace qs
