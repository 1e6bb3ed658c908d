// The real mount-table watcher end to end: a small ext4 image holding a key
// file is loop-mounted and unmounted while the watcher threads run. Needs
// root, loop devices and mkfs.ext4; skipped, with the reason, without them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "drive_fixture.hpp"
#include "drives/dongle_watch.hpp"
#include "loop_commands.hpp"
#include "platform/volume_mount_table.hpp"

namespace qs {
namespace {

namespace fs = std::filesystem;
using test::run_command;
using test::Undo;

// Uses the fixture for its state, event sink and temporary folders, but replaces its folder
// volumes with the mount table.
class LoopMount : public test::DrivesTest {};

TEST_F(LoopMount, MountingAKeyDriveIsAddedAndUnmountingItRemoved) {
  if (::geteuid() != 0) GTEST_SKIP() << "loop-mounting an image needs root";
  // The requirements are tried before anything is built, so a machine without them skips the test
  // instead of failing it.
  if (auto mkfs = run_command({"mkfs.ext4", "-V"}); !mkfs.ok())
    GTEST_SKIP() << "mkfs.ext4 is not available: " << mkfs.output;
  if (auto free_loop = run_command({"losetup", "-f"}); !free_loop.ok())
    GTEST_SKIP() << "no loop device is available: " << free_loop.output;

  const fs::path content = folder("content");
  const fs::path mnt = folder("mnt");
  const fs::path image = folder("image") / "key.img";
  test::write_plain_key_file(content / ".USBKEY01.dat", test::uid_of(0x4C));
  { std::ofstream(image, std::ios::binary).put('\0'); }
  // The file must already exist to be resized, hence the single byte written before; it then grows
  // to 8 MiB.
  fs::resize_file(image, 8 * 1024 * 1024);
  // The -d option copies the content folder into the new file system, so the key file is at its
  // root without a mount. The label given here is checked later in the event.
  if (auto made = run_command({"mkfs.ext4", "-q", "-F", "-L", "QSKEY", "-d", content.string(), image.string()});
      !made.ok())
    GTEST_SKIP() << "mkfs.ext4 could not build the image: " << made.output;

  auto attached = run_command({"losetup", "-f", "--show", image.string()});
  if (!attached.ok()) GTEST_SKIP() << "losetup could not attach the image: " << attached.output;
  // losetup prints the chosen device followed by a line break, which must not end up in the later
  // commands.
  const std::string device(trim_ws(attached.output));
  // Declared before the unmount step, so it is destroyed after it: the file system is unmounted
  // before its device is detached.
  Undo detach({"losetup", "-d", device});

  // Must happen before the threads start, so that they watch the real mount table.
  platform_.volumes = std::make_shared<MountTableVolumeSource>();
  auto threads = DongleWatchThreads::start(app_);
  ASSERT_TRUE(threads) << threads.error();

  // Stays empty until the mount has succeeded, so a failed mount leaves nothing to undo.
  Undo unmount;
  if (auto mounted = run_command({"mount", "-t", "ext4", device, mnt.string()}); !mounted.ok())
    GTEST_SKIP() << "mount of a loop device failed: " << mounted.output;
  unmount.arm({"umount", mnt.string()});

  const std::string key = (mnt / ".USBKEY01.dat").string();
  auto is_our_key = [&](const char* name) {
    // The name is captured by value because the returned predicate outlives the outer call's
    // parameter; the key path lives until the end of the test.
    return [&, name](const RecordedEvent& e) { return e.name == name && e.payload["key_path"] == key; };
  };
  ASSERT_TRUE(test::wait_for_event(events_, 0, is_our_key("dongle:added")));
  const auto added = events_.events();
  for (const auto& e : added)
    if (e.name == "dongle:added" && e.payload["key_path"] == key) {
      EXPECT_EQ(e.payload["key_uid_hex"], key_uid_to_hex(test::uid_of(0x4C)));
      EXPECT_EQ(e.payload["drive_filesystem"], "ext4");
      EXPECT_EQ(e.payload["drive_label"], "QSKEY");
      EXPECT_GT(e.payload["drive_capacity"].get<std::uint64_t>(), 0u);
    }

  // Unmounts now rather than at the end of scope, since the removal must be seen while the watcher
  // threads still run. The command is used up by this, so the destructor does not repeat it.
  const auto unmounted = unmount.now();
  ASSERT_TRUE(unmounted.ok()) << unmounted.output;
  EXPECT_TRUE(test::wait_for_event(events_, added.size(), is_our_key("dongle:removed")));
  threads->stop_and_join();
  // Other key drives may be mounted on the machine, so the list is checked for this key and not
  // for being empty.
  for (const auto& r : list()) EXPECT_NE(r.key_path, fs::path(key));
}

}  // namespace
}  // namespace qs
