// The removable drives the wizards offer: which volumes are listed, what their
// roots count as, and which disks count as removable.
#include <gtest/gtest.h>

#include "drives/removable_drives.hpp"
#include "platform/volume_mount_table.hpp"
#include "provision_fixture.hpp"

namespace qs {
namespace {

namespace fs = std::filesystem;

// Each row is a root entry's name, the key flag given with it and the kind expected back. Ignored
// names win over the flag: "ORVUNE" passed as a key is still Ignored. Case doesn't matter
// ("Autorun.INF"), but the whole name does, so "orvune2" is Other.
TEST(RootEntries, AreClassifiedInOrder) {
  struct Case {
    const char* name;
    bool key;
    RootEntryKind kind;
  };
  const Case cases[] = {
      {"orvune", false, RootEntryKind::Ignored},
      {"ORVUNE", true, RootEntryKind::Ignored},
      {".00112233445566778899AABBCCDDEEFF.otpl", false, RootEntryKind::Ignored},
      {".USBKEY01.dat", true, RootEntryKind::Key},
      {"notes.dat", false, RootEntryKind::Other},
      {"Autorun.INF", false, RootEntryKind::Ignored},
      {"System Volume Information", false, RootEntryKind::Ignored},
      {"$RECYCLE.BIN", false, RootEntryKind::Ignored},
      {"FOUND.000", false, RootEntryKind::Ignored},
      {"lost+found", false, RootEntryKind::Ignored},
      {".tmp.USBKEY01.dat-0123456789abcdef.part", false, RootEntryKind::Other},
      {"orvune2", false, RootEntryKind::Other},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_root_entry(c.name, c.key), c.kind) << c.name;
}

class RemovableDrives : public test::DrivesTest {
 protected:
  // Overrides the measured size and the removable flag, so a plain folder can stand for a volume
  // of any capacity. The order of calls is the order the listing is expected to keep.
  void add(const fs::path& mount, std::uint64_t size, bool removable = true) {
    VolumeInfo v = FolderVolumeSource::folder_volume(mount);
    v.total_bytes = size;
    v.removable = removable;
    v.file_system = "vfat";
    volumes_->add(v);
  }
};

TEST_F(RemovableDrives, ListsRemovableVolumesOfAtLeast16MiBWithTheirRoots) {
  const fs::path keyed = folder("keyed");
  // A key, the log named after the same uid and two ignored folders: the key flag is set, yet
  // nothing here counts as another file.
  test::write_plain_key_file(keyed / ".USBKEY01.dat", test::uid_of(1));
  test::spit(keyed / otpl_file_name(test::uid_of(1)), test::known_bytes(96));
  fs::create_directories(keyed / "ORVUNE");
  fs::create_directories(keyed / "System Volume Information");
  const fs::path others = folder("others");
  test::spit(others / "notes.dat", test::known_bytes(200));
  const fs::path dat_folder = folder("dat-folder");
  // A folder with a .dat name is no key, so it counts as other content.
  fs::create_directories(dat_folder / "x.dat");
  const fs::path small = folder("small");
  const fs::path fixed = folder("fixed");
  // Exactly 16 * 1024 * 1024 bytes, the smallest size still listed; `small` below is one byte
  // under and drops out.
  add(keyed, 16777216);
  add(others, 32u << 20);
  add(dat_folder, 32u << 20);
  add(small, 16777215);
  add(fixed, 32u << 20, false);
  // Nothing is created at this path, and the volume is expected to be left out, unlike the
  // unlistable root below, which exists.
  add(volumes_dir_ / "card-reader-without-card", 32u << 20);
  // A root that can't be listed (a file stands there) is listed without flags.
  test::spit(volumes_dir_ / "unlistable", test::known_bytes(4));
  add(volumes_dir_ / "unlistable", 32u << 20);

  const auto drives = list_removable_drives(volumes_.get());
  std::vector<std::tuple<std::string, std::uint64_t, bool, bool>> got;
  for (const auto& d : drives) got.emplace_back(d.mount_point, d.total_bytes, d.has_existing_key, d.has_other_files);
  using Row = std::tuple<std::string, std::uint64_t, bool, bool>;
  EXPECT_EQ(got,
            (std::vector<Row>{Row{keyed.string(), 16777216, true, false}, Row{others.string(), 32u << 20, false, true},
                              Row{dat_folder.string(), 32u << 20, false, true},
                              Row{(volumes_dir_ / "unlistable").string(), 32u << 20, false, false}}));
  // Stops here on an empty list, since the next lines index its first element.
  ASSERT_FALSE(drives.empty());
  EXPECT_EQ(drives[0].label, "keyed");
  EXPECT_EQ(drives[0].file_system, "vfat");
  EXPECT_TRUE(list_removable_drives(nullptr).empty());
}

TEST_F(RemovableDrives, AnUnknownSizeIsTheFileSystems) {
  const fs::path usb = folder("usb");
  // Added by path alone, without the fixed size that add() sets.
  volumes_->add(usb);
  const auto drives = list_removable_drives(volumes_.get());
  ASSERT_EQ(drives.size(), 1u);
  // Only a lower bound, as the real size depends on the machine; the temporary folder must lie on
  // a file system of at least that size.
  EXPECT_GE(drives[0].total_bytes, kMinRemovableDriveBytes);
  EXPECT_EQ(drives[0].file_system, "");
}

// A sysfs tree of the test's own: disks behind a USB bus, an MMC host, a
// removable flag, and a fixed disk.
TEST(BlockDeviceRemovable, UsbAndCardDisksCountAsRemovableWhateverTheirFlag) {
  test::TempDir sys;
  struct Disk {
    std::string dev;          // major:minor of the partition
    std::string device_path;  // under devices/
    // Written to the disk's "removable" file. The first two rows hold "0" and still expect true,
    // so there the bus in the path decides; the last two differ in the flag.
    std::string flag;
    bool removable;
  };
  const std::vector<Disk> disks = {
      {"8:17", "pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/host6/target6:0:0/6:0:0:0/block/sdb", "0", true},
      {"179:1", "platform/fe320000.mmc/mmc_host/mmc0/mmc0:0001/block/mmcblk0", "0", true},
      {"8:33", "pci0000:00/0000:00:17.0/ata3/host2/target2:0:0/2:0:0:0/block/sdc", "1", true},
      {"8:1", "pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda", "0", false},
  };
  for (const auto& d : disks) {
    const fs::path disk = sys.path() / "devices" / d.device_path;
    // Partition names follow the kernel: sdb gives sdb1, while mmcblk0, ending in a digit, gives
    // mmcblk0p1.
    const std::string part_name = disk.filename().string() + (d.dev.starts_with("179") ? "p1" : "1");
    fs::create_directories(disk / part_name);
    test::spit(disk / part_name / "partition", std::vector<std::uint8_t>{'1', '\n'});
    // The flag lies in the disk's folder, not the partition's, so a lookup starting from the
    // partition has to go up one level.
    test::spit(disk / "removable", std::vector<std::uint8_t>{static_cast<std::uint8_t>(d.flag[0]), '\n'});
    fs::create_directories(sys.path() / "dev/block");
    // As in sysfs, dev/block/8:17 links to the partition's folder; only the resolved path shows
    // the USB or MMC parents.
    fs::create_symlink(disk / part_name, sys.path() / "dev/block" / d.dev);
    MountEntry m;
    const auto colon = d.dev.find(':');
    // "8:17" splits into major 8 and minor 17, which together name the link made above.
    m.major = static_cast<unsigned>(std::stoul(d.dev.substr(0, colon)));
    m.minor = static_cast<unsigned>(std::stoul(d.dev.substr(colon + 1)));
    m.source = "/dev/" + part_name;
    EXPECT_EQ(block_device_removable(sys.path(), m), d.removable) << d.device_path;
  }
}

}  // namespace
}  // namespace qs
