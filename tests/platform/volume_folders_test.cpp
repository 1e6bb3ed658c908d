/*
 * Checks a volume source whose volumes are plain folders set by the test, first as a list and then
 * as a stream of changes. The list keeps its order through additions and replacements. A watch
 * collects changes from its subscription on, and run() delivers them on a second thread until a
 * stop is requested.
 */
#include "platform/volume_folders.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace qs {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> mount_points(FolderVolumeSource& source) {
  std::vector<fs::path> out;
  for (const auto& v : source.list_volumes()) out.push_back(v.mount_point);
  return out;
}

TEST(FolderVolumeSource, FoldersAreRemovableVolumesInOrder) {
  FolderVolumeSource source({"/t/b", "/t/a/"});
  const auto volumes = source.list_volumes();
  ASSERT_EQ(volumes.size(), 2u);
  // A bare path gets its last component as label, an empty file system, 0 and true.
  EXPECT_EQ(volumes[0], (VolumeInfo{"/t/b", "b", "", 0, true}));
  // The trailing slash must not yield an empty label, though the mount point itself keeps the
  // slash, as the next list shows.
  EXPECT_EQ(volumes[1].label, "a");

  source.add("/t/c");
  EXPECT_EQ(mount_points(source), (std::vector<fs::path>{"/t/b", "/t/a/", "/t/c"}));
  // Mounting again at a mount point replaces the volume in its place.
  source.add(VolumeInfo{"/t/b", "NEW", "ext4", 7, false});
  EXPECT_EQ(source.list_volumes()[0], (VolumeInfo{"/t/b", "NEW", "ext4", 7, false}));
  EXPECT_TRUE(source.remove("/t/b"));
  // The first removal took the volume away, so the same call now reports that nothing was there.
  EXPECT_FALSE(source.remove("/t/b"));
  // An update never adds: an unknown mount point is refused.
  EXPECT_FALSE(source.update(VolumeInfo{"/t/zz", "X", "", 0, true}));
  EXPECT_TRUE(source.update(VolumeInfo{"/t/c", "X", "", 0, true}));
  EXPECT_EQ(source.list_volumes().back().label, "X");
}

TEST(FolderVolumeSource, AWatchSeesEveryChangeSinceItsSubscriptionUntilStopped) {
  FolderVolumeSource source({"/t/a"});
  source.add("/t/before");  // made before the subscription: not seen
  auto watch = source.subscribe();
  ASSERT_TRUE(watch);
  // Made before run(), after the subscription: seen; a relabel is never seen.
  source.add("/t/b");
  // Succeeds as an update, yet must add no entry to the three expected below.
  ASSERT_TRUE(source.update(VolumeInfo{"/t/b", "RELABEL", "", 0, true}));

  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> seen;
  std::stop_source stop;
  std::thread runner([&] {
    auto ran = (*watch)->run(
        [&](const VolumeChange& c) {
          // The callback fills seen while the test thread waits on it, so both sides take the
          // lock.
          std::lock_guard lock(m);
          seen.push_back((c.kind == VolumeChangeKind::Arrival ? "+" : "-") + c.mount_point.string());
          cv.notify_all();
        },
        stop.get_token());
    EXPECT_TRUE(ran);
  });
  source.remove("/t/a");
  source.add("/t/c");
  {
    std::unique_lock lock(m);
    // Waits for all three changes before the stop, which could otherwise end run() with some
    // undelivered.
    cv.wait(lock, [&] { return seen.size() == 3; });
  }
  stop.request_stop();
  runner.join();
  // The order is fixed however the threads interleave, since this thread makes every change. The
  // join ended the runner, so no lock is needed.
  EXPECT_EQ(seen, (std::vector<std::string>{"+/t/b", "-/t/a", "+/t/c"}));
}

}  // namespace
}  // namespace qs
