/*
 * Keeps a hand-edited list of volumes and an append-only history of mounts and unmounts, both
 * guarded by one mutex. Adding or removing a volume changes the list and the history under the
 * same lock, then wakes the watches. Each watch holds its own position in the shared history, so
 * watches neither consume each other's changes nor miss those made between subscribing and
 * running.
 */
#include "platform/volume_folders.hpp"

#include <algorithm>
#include <utility>

#include "base/paths.hpp"

namespace qs {

// Fills the list without recording arrivals, since these count as mounted from the start.
FolderVolumeSource::FolderVolumeSource(const std::vector<std::filesystem::path>& folders) {
  for (const auto& folder : folders) volumes_.push_back(folder_volume(folder));
}

VolumeInfo FolderVolumeSource::folder_volume(const std::filesystem::path& folder) {
  VolumeInfo v;
  v.mount_point = folder;
  // A trailing slash leaves the file name empty: "/mnt/usb/" takes its label "usb" from the parent
  // path.
  v.label = path_display(folder.filename().empty() ? folder.parent_path().filename() : folder.filename());
  v.removable = true;
  return v;
}

void FolderVolumeSource::add(const std::filesystem::path& folder) { add(folder_volume(folder)); }

std::vector<VolumeInfo>::iterator FolderVolumeSource::find(const std::filesystem::path& mount_point) {
  return std::find_if(volumes_.begin(), volumes_.end(),
                      [&](const VolumeInfo& v) { return v.mount_point == mount_point; });
}

void FolderVolumeSource::add(VolumeInfo volume) {
  std::lock_guard lock(mutex_);
  // Copied first, because the volume is moved into the list before its change is recorded.
  const auto mount_point = volume.mount_point;
  auto it = find(mount_point);
  if (it != volumes_.end())
    *it = std::move(volume);
  else
    volumes_.push_back(std::move(volume));
  record({VolumeChangeKind::Arrival, mount_point});
}

bool FolderVolumeSource::remove(const std::filesystem::path& mount_point) {
  std::lock_guard lock(mutex_);
  auto it = find(mount_point);
  if (it == volumes_.end()) return false;
  volumes_.erase(it);
  record({VolumeChangeKind::Removal, mount_point});
  return true;
}

bool FolderVolumeSource::update(VolumeInfo volume) {
  std::lock_guard lock(mutex_);
  auto it = find(volume.mount_point);
  if (it == volumes_.end()) return false;
  *it = std::move(volume);
  return true;
}

std::vector<VolumeInfo> FolderVolumeSource::list_volumes() {
  std::lock_guard lock(mutex_);
  return volumes_;
}

void FolderVolumeSource::record(VolumeChange change) {
  // Entries are never dropped, as watches remember positions by index.
  history_.push_back(std::move(change));
  changed_.notify_all();
}

class FolderVolumeSource::Watch final : public VolumeWatch {
 public:
  Watch(FolderVolumeSource& source, std::size_t seen) : source_(source), seen_(seen) {}

  std::expected<void, VolumeWatchError> run(const VolumeChangeHandler& on_change, std::stop_token stop) override {
    std::unique_lock lock(source_.mutex_);
    while (true) {
      // Returns false only when a stop is requested with nothing pending, so recorded changes are
      // still delivered first.
      if (!source_.changed_.wait(lock, stop, [&] { return source_.history_.size() > seen_; })) return {};
      const auto& history = source_.history_;
      // Copied under the lock, as an append during the handlers may reallocate the history. With 2
      // seen out of 5, this takes entries 2 to 4.
      std::vector<VolumeChange> fresh(history.begin() + static_cast<std::ptrdiff_t>(seen_), history.end());
      seen_ = history.size();
      // The handler runs unlocked, so it may list the volumes.
      lock.unlock();
      for (const auto& change : fresh) on_change(change);
      lock.lock();
    }
  }

 private:
  FolderVolumeSource& source_;
  std::size_t seen_;
};

std::expected<std::unique_ptr<VolumeWatch>, VolumeWatchError> FolderVolumeSource::subscribe() {
  std::lock_guard lock(mutex_);
  return std::make_unique<Watch>(*this, history_.size());
}

}  // namespace qs
