#pragma once
// The mounted volumes of the machine, and notice of mounts and unmounts.
//
// Two sources share this interface:
//   - MountTableVolumeSource (volume_mount_table.hpp): the kernel's mount table,
//     the program's source on Linux;
//   - FolderVolumeSource (volume_folders.hpp): chosen folders that stand for
//     removable volumes, for tests and the test command runner.
//
// Only volumes of local disks are listed, fixed or removable: network shares,
// optical discs, RAM disks and pseudo file systems never are.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

namespace qs {

struct VolumeInfo {
  std::filesystem::path mount_point;
  // Empty when the volume has none or it can't be read.
  std::string label;
  // The file system's name ("ext4", "vfat"...); empty when unknown.
  std::string file_system;
  // The volume's total size in bytes; 0 when unknown.
  std::uint64_t total_bytes = 0;
  // A drive the user can unplug; otherwise a fixed disk.
  bool removable = false;

  friend bool operator==(const VolumeInfo&, const VolumeInfo&) = default;
};

enum class VolumeChangeKind : std::uint8_t {
  // A volume was mounted.
  Arrival,
  // A mount went away.
  Removal,
};

struct VolumeChange {
  VolumeChangeKind kind = VolumeChangeKind::Arrival;
  std::filesystem::path mount_point;
};

// Why a watch could not be made, or ended without being asked to stop.
enum class VolumeWatchFailure : std::uint8_t {
  // This system offers no way to watch; trying again will not help.
  Unsupported,
  // The watch could not be set up this time.
  Subscribe,
  // A watch that was running broke.
  Stream,
};

struct VolumeWatchError {
  VolumeWatchFailure kind = VolumeWatchFailure::Stream;
  std::string text;
};

using VolumeChangeHandler = std::function<void(const VolumeChange&)>;

// One subscription to the mounts and unmounts of a source. Every change from
// the moment it was made is delivered, even one that came before run().
class VolumeWatch {
 public:
  virtual ~VolumeWatch() = default;
  // Calls on_change on the calling thread, once per volume that is mounted or
  // unmounted, until `stop` is requested (success) or the watch breaks
  // (Stream). A broken watch is not run again: subscribe anew.
  virtual std::expected<void, VolumeWatchError> run(const VolumeChangeHandler& on_change, std::stop_token stop) = 0;
};

class VolumeSource {
 public:
  virtual ~VolumeSource() = default;

  // The volumes mounted now, each mount point once, in the platform's order.
  // Never fails: what can't be read is left out or left unknown.
  virtual std::vector<VolumeInfo> list_volumes() = 0;

  // Starts watching; nothing already mounted is reported. Fails with
  // Unsupported or Subscribe.
  virtual std::expected<std::unique_ptr<VolumeWatch>, VolumeWatchError> subscribe() = 0;
};

}  // namespace qs
