#pragma once
// The key-drive scan: every key file at the root of every volume.

#include <filesystem>
#include <string_view>
#include <vector>

#include "platform/volume_source.hpp"
#include "state/dongle_record.hpp"

namespace qs {

// One record per key file found directly at a volume's root, volumes in the
// source's order (each mount point once), entries in the order the folder
// lists them. A key file is a regular file (a link is not followed) whose
// extension is "dat" in any case and whose 128-byte header is valid. Never
// fails: volumes, entries and headers that can't be read are skipped silently.
std::vector<DongleRecord> scan_dongles(VolumeSource& volumes);

// The text after the last dot of a file name is "dat", any ASCII case; a name
// whose only dot is its first character (".dat") has no extension.
bool has_dat_extension(std::string_view file_name);

}  // namespace qs
