/*
 * Checks how mount table text is parsed, which mounts count as whole local disks, and how a device
 * is found to be removable. One table constant feeds both the parser test and the test that picks
 * the visible disk mounts, so editing a line of it changes the counts, positions and paths
 * expected in both. The picking rule is also tried on hand-built entries, and the removable flag
 * on a small imitation of sysfs in a temporary folder, so no result depends on the mounts of the
 * machine running the tests.
 */
#include "platform/volume_mount_table.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.hpp"

namespace qs {
namespace {

namespace fs = std::filesystem;

// Eleven lines, of which ten parse. The tests refer to entries by position, counted without the
// broken line: 2 is the vfat stick, 3 the bind mount, 4 the NFS share. The last line has no
// newline on purpose of the count: it must still be read.
constexpr std::string_view kTable =
    "21 27 0:20 / /proc rw,relatime - proc proc rw\n"
    "27 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw,discard\n"
    "45 27 8:17 / /media/My\\040Key rw,nosuid shared:5 master:2 - vfat /dev/sdb1 rw,fmask=0022\n"
    "this line is not a mount\n"
    "46 27 8:18 /sub /srv/bound rw - ext4 /dev/sdb2 rw\n"
    "47 27 0:50 / /mnt/share rw - nfs4 server:/export rw\n"
    "48 27 11:0 / /media/cd ro - iso9660 /dev/sr0 ro\n"
    "49 27 0:51 / /media/ram rw - tmpfs tmpfs rw\n"
    "50 27 7:0 / /media/image rw - ext4 /dev/loop0 rw\n"
    "51 27 0:52 / /media/stick rw - fuseblk /dev/sdc1 rw\n"
    "52 27 0:53 / /media/image rw - tmpfs tmpfs rw";

TEST(MountTable, ParsesFieldsAroundTheOptionalOnesAndDecodesEscapes) {
  const auto mounts = parse_mountinfo(kTable);
  ASSERT_EQ(mounts.size(), 10u);
  const MountEntry& key = mounts[2];
  EXPECT_EQ(key.mount_id, 45u);
  EXPECT_EQ(key.major, 8u);
  EXPECT_EQ(key.minor, 17u);
  EXPECT_EQ(key.root, "/");
  EXPECT_EQ(key.mount_point, fs::path("/media/My Key"));
  EXPECT_EQ(key.fs_type, "vfat");
  EXPECT_EQ(key.source, "/dev/sdb1");
  EXPECT_EQ(mounts[3].root, "/sub");
  EXPECT_EQ(mounts[4].source, "server:/export");

  // Each line breaks one rule: nothing at all, no source after the type, an id that is not a
  // number, a device number without a colon, and no lone "-" although there are plenty of words.
  for (const char* bad : {"", "1 2 3:4 / /x rw - ext4", "x 2 8:1 / /x rw - ext4 /dev/sda rw",
                          "1 2 8 / /x rw - ext4 /dev/sda rw", "1 2 8:1 / /x rw ext4 /dev/sda rw a b"})
    EXPECT_TRUE(parse_mountinfo(bad).empty()) << bad;
}

TEST(MountTable, EscapesAndLabelLinks) {
  EXPECT_EQ(decode_mount_escapes("a\\040b\\011c\\134d\\012"), "a b\tc\\d\n");
  // An escape needs three octal digits; with two, or with a 9 among them, the text stays as it is.
  EXPECT_EQ(decode_mount_escapes("\\04"), "\\04");
  EXPECT_EQ(decode_mount_escapes("\\999"), "\\999");
  EXPECT_EQ(decode_label_link("KEY\\x20A"), "KEY A");
  // The two escapes give two raw bytes, which together are one UTF-8 character.
  EXPECT_EQ(decode_label_link("caf\\xc3\\xa9"), "caf\xC3\xA9");
  EXPECT_EQ(decode_label_link("odd\\x2"), "odd\\x2");
}

TEST(MountTable, KeepsWholeLocalDiskMountsOnly) {
  struct Case {
    const char* what;
    MountEntry m;
    bool kept;
  };
  // The root defaults to "/", so a case tests the type and source unless it names another root.
  auto mount = [](std::string fs_type, std::string source, std::string root = "/") {
    MountEntry m;
    m.root = std::move(root);
    m.mount_point = "/media/x";
    m.fs_type = std::move(fs_type);
    m.source = std::move(source);
    return m;
  };
  // Neighbouring cases show that neither type nor source decides alone: ext4 is kept on /dev/loop3
  // but not on /dev/sr0, and a loop device is dropped when it holds squashfs.
  const std::vector<Case> cases = {
      {"ext4 disk", mount("ext4", "/dev/sda1"), true},
      {"vfat stick", mount("vfat", "/dev/sdb1"), true},
      {"exfat", mount("exfat", "/dev/sdb1"), true},
      {"ntfs through fuse", mount("fuseblk", "/dev/sdb1"), true},
      {"loop image", mount("ext4", "/dev/loop3"), true},
      {"mapped device", mount("xfs", "/dev/mapper/vg-data"), true},
      {"bind mount of a folder", mount("ext4", "/dev/sda1", "/home/u"), false},
      {"nfs", mount("nfs", "server:/x"), false},
      {"cifs", mount("cifs", "//server/x"), false},
      {"sshfs", mount("fuse.sshfs", "u@h:/"), false},
      {"optical", mount("iso9660", "/dev/sr0"), false},
      {"udf disc", mount("udf", "/dev/sr1"), false},
      {"ext4 on an optical drive", mount("ext4", "/dev/sr0"), false},
      {"RAM disk", mount("ext2", "/dev/ram0"), false},
      {"compressed RAM disk", mount("ext4", "/dev/zram1"), false},
      {"tmpfs", mount("tmpfs", "tmpfs"), false},
      {"proc", mount("proc", "proc"), false},
      {"overlay", mount("overlay", "overlay"), false},
      {"snap image", mount("squashfs", "/dev/loop1"), false},
      {"disk fs from a non-device", mount("ext4", "none"), false},
      {"a device named like a RAM disk", mount("ext4", "/dev/ramdisk"), true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_local_disk_mount(c.m), c.kept) << c.what;
}

TEST(MountTable, EachMountPointShowsTheMountOnTop) {
  std::vector<fs::path> points;
  // The vector comparison also fixes the order, which is that of the table.
  for (const auto& m : local_disk_mounts(kTable)) points.push_back(m.mount_point);
  // /media/image is covered by a tmpfs mounted over it.
  EXPECT_EQ(points, (std::vector<fs::path>{"/", "/media/My Key", "/media/stick"}));
}

void write_line(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text << "\n";
}

TEST(MountTable, RemovableFlagComesFromTheDiskOfAPartition) {
  test::TempDir sys;
  const fs::path devices = sys / "devices";
  // The flag stands in the disk's folder, while a partition's folder has just the "partition"
  // file. For 8:17 the link must be resolved to devices/sdb/sdb1 before going up one level to sdb.
  write_line(devices / "sdb/removable", "1");
  write_line(devices / "sdb/sdb1/partition", "1");
  write_line(devices / "sda/removable", "0");
  write_line(devices / "sda/sda1/partition", "1");
  write_line(devices / "loop0/removable", "0");
  fs::create_directories(sys / "dev/block");
  fs::create_directories(sys / "class/block");
  fs::create_directory_symlink(devices / "sdb/sdb1", sys / "dev/block/8:17");
  fs::create_directory_symlink(devices / "sda/sda1", sys / "dev/block/8:1");
  fs::create_directory_symlink(devices / "sdb", sys / "dev/block/8:16");
  // The sole entry by name, used when the device number 0:40 has no link under dev/block.
  fs::create_directory_symlink(devices / "sdb/sdb1", sys / "class/block/sdb1");

  auto mount = [](unsigned major, unsigned minor, std::string source) {
    MountEntry m;
    m.major = major;
    m.minor = minor;
    m.source = std::move(source);
    return m;
  };
  EXPECT_TRUE(block_device_removable(sys.path(), mount(8, 17, "/dev/sdb1")));
  EXPECT_TRUE(block_device_removable(sys.path(), mount(8, 16, "/dev/sdb")));
  EXPECT_FALSE(block_device_removable(sys.path(), mount(8, 1, "/dev/sda1")));
  // No device number (btrfs and the like): found by the device's name.
  EXPECT_TRUE(block_device_removable(sys.path(), mount(0, 40, "/dev/sdb1")));
  // Unknown to sysfs.
  EXPECT_FALSE(block_device_removable(sys.path(), mount(7, 9, "/dev/loop9")));
}

}  // namespace
}  // namespace qs
