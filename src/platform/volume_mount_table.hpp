#pragma once
// The volumes of the kernel's mount table (/proc/self/mountinfo).
//
// Listed: mounts of a local disk file system from a block device, whole
// volumes only. Left out: network shares, optical discs, RAM disks, pseudo
// file systems, and mounts of a folder inside a file system (bind mounts). A
// mount point that was mounted over shows the mount on top only.
//
// The label comes from /dev/disk/by-label when udev keeps it, else from the
// file system itself (FS_IOC_GETFSLABEL); the size from statvfs; "removable"
// from sysfs (block_device_removable).
//
// Watching polls the mount table for POLLPRI, which the kernel raises after
// every mount and unmount, and reads it again from the start on each wake: a
// mount that appeared is an arrival, a mount that disappeared a removal.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/volume_source.hpp"

namespace qs {

// One line of the mount table, its escapes decoded.
struct MountEntry {
  std::uint64_t mount_id = 0;
  unsigned major = 0;
  unsigned minor = 0;
  // The folder of the file system that is mounted: "/" for the whole volume.
  std::string root;
  std::filesystem::path mount_point;
  std::string fs_type;
  std::string source;
};

// The lines that parse, in order; any other line is skipped.
std::vector<MountEntry> parse_mountinfo(std::string_view text);
// A mount-table field with its octal escapes ("\040" for a blank) decoded.
std::string decode_mount_escapes(std::string_view field);
// A local disk file system on a block device, mounted whole.
bool is_local_disk_mount(const MountEntry& mount);
// The local disk mounts of a mount table, each mount point once (the last
// mount made on it), in the table's order.
std::vector<MountEntry> local_disk_mounts(std::string_view mountinfo_text);
// The name of a /dev/disk/by-label link decoded ("KEY\x20A" -> "KEY A").
std::string decode_label_link(std::string_view name);
// Whether the disk that holds the mount's device can be unplugged: sysfs
// dev/block/<major>:<minor> (else class/block/<device name>), the parent
// disk for a partition. True when its removable flag is 1, and also for a
// disk on the USB bus (a "usbN" node on its device path) or an SD/MMC card
// (an MMC host on the path, or an mmcblk disk), since many USB sticks and
// card readers report 0. False when sysfs does not say.
bool block_device_removable(const std::filesystem::path& sys_root, const MountEntry& mount);

class MountTableVolumeSource final : public VolumeSource {
 public:
  std::vector<VolumeInfo> list_volumes() override;
  // Unsupported when the system has no mount table, Subscribe when it can't be
  // opened or read; the watch's run() fails with Stream when a poll or a read
  // fails later.
  std::expected<std::unique_ptr<VolumeWatch>, VolumeWatchError> subscribe() override;
};

}  // namespace qs
