#pragma once
// Folders that stand for removable volumes: the volume source of the tests and
// of the test command runner (QUILLSTAVE_TEST_VOLUMES). A test adds and
// removes volumes by hand, and every watch sees those changes.

#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <vector>

#include "platform/volume_source.hpp"

namespace qs {

class FolderVolumeSource final : public VolumeSource {
 public:
  FolderVolumeSource() = default;
  // The folders, in this order, as volumes already mounted.
  explicit FolderVolumeSource(const std::vector<std::filesystem::path>& folders);

  // A folder as a removable volume: the label is the folder's own name, the
  // file system and the size are unknown.
  static VolumeInfo folder_volume(const std::filesystem::path& folder);

  // Mounts the volume: appended to the list, or put in place of a volume at
  // the same mount point. Every watch sees an arrival.
  void add(const std::filesystem::path& folder);
  void add(VolumeInfo volume);
  // Unmounts the volume at that mount point; every watch sees a removal.
  // False (and nothing seen) when no volume is mounted there.
  bool remove(const std::filesystem::path& mount_point);
  // Changes the facts of a mounted volume (a new label...) without any
  // notice, as relabelling a drive does. False when it is not mounted.
  bool update(VolumeInfo volume);

  std::vector<VolumeInfo> list_volumes() override;
  // Never fails. The watch must not outlive the source.
  std::expected<std::unique_ptr<VolumeWatch>, VolumeWatchError> subscribe() override;

 private:
  class Watch;
  // The volume mounted there, or end(); mutex_ held.
  std::vector<VolumeInfo>::iterator find(const std::filesystem::path& mount_point);
  // Keeps the change for every watch; mutex_ held.
  void record(VolumeChange change);

  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::vector<VolumeInfo> volumes_;
  // Every change so far; each watch delivers those after its subscription.
  std::vector<VolumeChange> history_;
};

}  // namespace qs
