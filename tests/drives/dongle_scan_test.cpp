/*
 * Scans temporary folders that stand for mounted volumes and checks which files become records and
 * what those records contain. Key files are written to disk first, a folder source then lists the
 * volumes, and scan_dongles joins the file's header fields with the facts of its volume. Nothing
 * is cached between scans, so a test can change a file or update a volume and scan the same source
 * again.
 */
#include "drives/dongle_scan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "drive_fixture.hpp"
#include "key_pad/pad_log.hpp"

namespace qs {
namespace {

namespace fs = std::filesystem;
using test::uid_of;
using test::write_plain_key_file;

// Reduces the records to a set of file names, so a comparison does not depend on the order in
// which the directory is read.
std::set<std::string> key_names(const std::vector<DongleRecord>& records) {
  std::set<std::string> out;
  for (const auto& r : records) out.insert(r.key_path.filename().string());
  return out;
}

TEST(DongleScan, DatExtensionRule) {
  struct Case {
    const char* name;
    bool dat;
  };
  // What counts is the text after the last dot, in any mix of ASCII case. A name that is nothing
  // but ".dat" has no extension, whereas "..dat" has one, because a dot is left in front of it.
  for (const Case& c : {Case{".USBKEY01.dat", true}, Case{"key.DAT", true}, Case{"key.dAt", true}, Case{"..dat", true},
                        Case{"a.b.dat", true}, Case{".dat", false}, Case{"dat", false}, Case{"key.dat.bak", false},
                        Case{"key.", false}, Case{"key.data", false}, Case{"key.d\xE4t", false}})
    EXPECT_EQ(has_dat_extension(c.name), c.dat) << c.name;
}

TEST(DongleScan, KeepsValidKeyFilesAtTheRootOnly) {
  test::TempDir dir;
  const fs::path root = dir.path();
  write_plain_key_file(root / ".USBKEY01.dat", uid_of(1));
  write_plain_key_file(root / "SECOND.DAT", uid_of(2), kRoleSlave);
  // Not at the root, not a regular file, no extension, wrong extension.
  fs::create_directories(root / "sub");
  write_plain_key_file(root / "sub" / "deep.dat", uid_of(3));
  fs::create_directories(root / "folder.dat");
  write_plain_key_file(root / ".dat", uid_of(4));
  write_plain_key_file(root / "key.dat.bak", uid_of(5));
  // The link points to a valid key file and has a fitting name, so being a link is the one ground
  // for leaving it out.
  fs::create_symlink(root / ".USBKEY01.dat", root / "link.dat");
  // A header whose checksum fails, and a file too short for a header.
  write_plain_key_file(root / "damaged.dat", uid_of(6));
  {
    auto bytes = test::slurp(root / "damaged.dat");
    // Flipping a bit changes the byte whatever it held before, which writing a fixed value would
    // not guarantee.
    bytes[20] ^= 0x01;
    test::spit(root / "damaged.dat", bytes);
  }
  test::spit(root / "short.dat", std::vector<std::uint8_t>(40, 0));

  // The folder is scanned once, after all the good and bad files are in place, so a bad file must
  // not stop the scan from reaching the good ones.
  FolderVolumeSource volumes({root});
  const auto records = scan_dongles(volumes);
  EXPECT_EQ(key_names(records), (std::set<std::string>{".USBKEY01.dat", "SECOND.DAT"}));
  for (const auto& r : records) {
    EXPECT_EQ(r.mount_point, root);
    EXPECT_EQ(r.key_path, root / r.key_path.filename());
  }
}

TEST(DongleScan, RecordTakesHeaderFieldsAndVolumeFacts) {
  test::TempDir dir;
  write_plain_key_file(dir / "key.dat", uid_of(9), kRoleSlave);
  FolderVolumeSource volumes;
  volumes.add(VolumeInfo{dir.path(), "KEY A", "ext4", 123456, true});
  auto records = scan_dongles(volumes);
  ASSERT_EQ(records.size(), 1u);
  DongleRecord r = records[0];
  EXPECT_EQ(r.key_uid, uid_of(9));
  EXPECT_EQ(r.role, (DongleRole{DongleRoleKind::Slave, kRoleSlave}));
  EXPECT_EQ(r.pad_bytes, test::kTestPadLen);
  EXPECT_EQ(r.key_len, test::kTestPadLen);
  EXPECT_EQ(r.key_name, (Name8{'D', 'E', 'M', 'O', '0', '0', '0', '1'}));
  EXPECT_EQ(r.dongle_name, (Name8{'L', 'O', 'C', 'A', 'L', 'P', 'A', 'D'}));
  // The log path is derived from the uid and filled in even though no such file exists yet;
  // log_present tells the two situations apart.
  EXPECT_EQ(r.log_path, dir / otpl_file_name(uid_of(9)));
  EXPECT_FALSE(r.log_present);
  EXPECT_EQ(r.drive_label, "KEY A");
  EXPECT_EQ(r.drive_capacity, 123456u);
  EXPECT_EQ(r.drive_filesystem, "ext4");

  // Blank label and file system and a zero size are absent; the log is seen.
  test::spit(r.log_path, std::vector<std::uint8_t>(96, 0));
  // The volume is changed in place under the same mount point, and the next scan must show the new
  // facts.
  ASSERT_TRUE(volumes.update(VolumeInfo{dir.path(), " \t", "", 0, true}));
  records = scan_dongles(volumes);
  ASSERT_EQ(records.size(), 1u);
  // The log holds nothing but zero bytes and still counts, so its presence does not depend on
  // valid content.
  EXPECT_TRUE(records[0].log_present);
  EXPECT_FALSE(records[0].drive_label);
  EXPECT_FALSE(records[0].drive_capacity);
  EXPECT_FALSE(records[0].drive_filesystem);

  // A label that is not UTF-8 is decoded lossily.
  ASSERT_TRUE(volumes.update(VolumeInfo{dir.path(), "K\xFF", "", 0, true}));
  // The byte 0xFF is replaced by U+FFFD and the K before it is kept, so a bad label does not cost
  // the record.
  EXPECT_EQ(scan_dongles(volumes).at(0).drive_label, "K\xEF\xBF\xBD");
}

TEST(DongleScan, VolumesInSourceOrderEachMountPointOnce) {
  test::TempDir dir;
  // The order b, a, c is deliberately not alphabetical: a scan that sorted its volumes would fail
  // the comparison below.
  for (const char* name : {"b", "a", "c"}) {
    fs::create_directories(dir / name);
    write_plain_key_file(dir / name / ".USBKEY01.dat", uid_of(static_cast<std::uint8_t>(name[0])));
  }
  // A mount point that does not exist is skipped; the same one twice is visited once.
  FolderVolumeSource volumes({dir / "b", dir / "gone", dir / "a", dir / "b/", dir / "c"});
  // "b/" and "b" name the same mount point, and the first mention sets its place, so three records
  // remain out of five entries.
  const auto records = scan_dongles(volumes);
  std::vector<fs::path> mounts;
  for (const auto& r : records) mounts.push_back(r.mount_point);
  EXPECT_EQ(mounts, (std::vector<fs::path>{dir / "b", dir / "a", dir / "c"}));
}

}  // namespace
}  // namespace qs
