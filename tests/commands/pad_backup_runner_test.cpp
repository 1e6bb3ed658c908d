// Two drives of one pad never hand out the same range: a MASTER and a backup
// written from it (with and without the catalogue's copy), and the local pad
// and the drive made from it, each seen by a runner of its own, reserving in
// either order.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "encrypt_fixture.hpp"
#include "key_pad/pad_log.hpp"
#include "pad_runner.hpp"
#include "support/file_helpers.hpp"
#include "support/temp_dir.hpp"

namespace qs {
namespace {

namespace fs = std::filesystem;
using test::InvokeResult;
using test::known_bytes;
using test::ReservedRange;
using test::slurp;
using test::spit;

bool overlap(const ReservedRange& a, const ReservedRange& b) {
  return a.start < b.end && b.start < a.end && a.start < a.end && b.start < b.end;
}

class PadSharing : public ::testing::Test {
 protected:
  fs::path volume(const std::string& name) {
    const fs::path p = dir_ / "volumes" / name;
    fs::create_directories(p);
    return p;
  }
  fs::path plaintext(const std::string& name, std::size_t size, std::uint32_t seed) {
    fs::create_directories(dir_ / "in" / name);
    const fs::path p = dir_ / "in" / name / "ledger.txt";
    spit(p, known_bytes(size, seed));
    return p;
  }
  // Every range either runner handed out, none sharing a byte with another.
  void expect_apart(const std::vector<ReservedRange>& ranges) {
    for (std::size_t i = 0; i < ranges.size(); ++i)
      for (std::size_t j = i + 1; j < ranges.size(); ++j)
        EXPECT_FALSE(overlap(ranges[i], ranges[j])) << "[" << ranges[i].start << ", " << ranges[i].end << ") and ["
                                                    << ranges[j].start << ", " << ranges[j].end << ")";
  }
  fs::path demo_root() const { return dir_ / "demo"; }

  test::TempDir dir_;
};

TEST_F(PadSharing, ABackupHandsOutNoRangeAndDecryptsEveryFileOfItsMaster) {
  for (bool copy_vdir : {true, false}) {
    SCOPED_TRACE(copy_vdir ? "with the catalogue's copy" : "without it");
    const std::string tag = copy_vdir ? "copy" : "fresh";
    const fs::path master_root = volume("master-" + tag);
    const fs::path backup_root = volume("backup-" + tag);
    const auto master =
        test::make_key_drive(master_root.parent_path(), master_root.filename().string(), copy_vdir ? 0x40 : 0x60, 4);
    test::PadRunner on_master(master_root, demo_root());
    test::PadRunner on_backup(backup_root, demo_root());
    on_master.scan();

    const fs::path file = plaintext(tag, 900, 3);
    const fs::path out = dir_ / ("out-" + tag);
    fs::create_directories(out);
    std::vector<ReservedRange> ranges;
    std::vector<fs::path> made;
    for (const char* mode : {"otp1_plain_name", "ocv2"}) {
      auto [path, range] = on_master.encrypt_with_range(file, out, mode);
      made.push_back(path);
      ranges.push_back(range);
    }
    made.push_back(on_master.encrypt(file, out, "ocv3"));

    InvokeResult held =
        on_master.call("read_master_pad_to_ram", {{"mountPoint", master_root.string()}, {"copyVdir", copy_vdir}});
    ASSERT_TRUE(held.ok) << test::err_text(held);
    InvokeResult written = on_master.call("provision_backup_to_usb",
                                          {{"handle", (*held.ok)["handle"]}, {"targetMount", backup_root.string()}});
    ASSERT_TRUE(written.ok) << test::err_text(written);
    on_backup.scan();
    const std::uint64_t usable = usable_pad_len(test::kLooseTestPadLen);
    EXPECT_EQ(on_backup.used(), usable) << "the key card shows the backup's pad as used up";

    // Both orders: the backup first, then the master, and the other way round.
    for (int round = 0; round < 2; ++round) {
      if (round == 1) {
        auto [path, range] = on_master.encrypt_with_range(file, out, "otp1_plain_name");
        made.push_back(path);
        ranges.push_back(range);
      }
      auto [range, why] = on_backup.reserve(file);
      EXPECT_FALSE(range) << "the backup handed out [" << range->start << ", " << range->end << ")";
      if (range) ranges.push_back(*range);
      EXPECT_EQ(why, kNoPadLeftText);
      if (round == 0) {
        auto [path, later] = on_master.encrypt_with_range(file, out, "ocv2");
        made.push_back(path);
        ranges.push_back(later);
      }
    }
    expect_apart(ranges);

    // The backup decrypts every file of the master, also those made after it
    // was written, and writes OCV3 files the master decrypts.
    int n = 0;
    for (const fs::path& f : made) {
      SCOPED_TRACE(f.filename().string());
      auto [plain, why] = on_backup.decrypt(f, dir_ / ("back-" + tag + std::to_string(n++)));
      ASSERT_TRUE(why.empty()) << why;
      EXPECT_EQ(slurp(plain), known_bytes(900, 3));
    }
    const fs::path own = on_backup.encrypt(file, out, "ocv3");
    ASSERT_FALSE(own.empty());
    auto [plain, why] = on_master.decrypt(own, dir_ / ("master-back-" + tag));
    ASSERT_TRUE(why.empty()) << why;
    EXPECT_EQ(slurp(plain), known_bytes(900, 3));
  }
}

TEST_F(PadSharing, TheLocalPadHandsOutNoRangeOnceADriveIsMadeFromIt) {
  const fs::path usb = volume("usb");
  test::PadRunner on_drive(usb, demo_root());
  InvokeResult enabled = on_drive.call("enable_demo_mode_cmd");
  ASSERT_TRUE(enabled.ok) << test::err_text(enabled);
  const fs::path file = plaintext("local", 500, 8);
  const fs::path out = dir_ / "out";
  fs::create_directories(out);
  std::vector<ReservedRange> ranges;
  auto [before, local_range] = on_drive.encrypt_with_range(file, out, "otp1_plain_name");
  ranges.push_back(local_range);

  InvokeResult provisioned = on_drive.call("provision_dongle_to_usb", {{"mountPoint", usb.string()}});
  ASSERT_TRUE(provisioned.ok) << test::err_text(provisioned);
  // Until the migration is finalised the local pad stays: a runner that
  // sees no drive has it as its MASTER.
  test::PadRunner on_local(dir_ / "volumes" / "none", demo_root());
  ASSERT_TRUE(on_local.call("enable_demo_mode_cmd").ok);
  on_drive.scan();

  for (int round = 0; round < 2; ++round) {
    if (round == 1) ranges.push_back(on_drive.encrypt_with_range(file, out, "ocv2").second);
    auto [range, why] = on_local.reserve(file);
    EXPECT_FALSE(range) << "the local pad handed out [" << range->start << ", " << range->end << ")";
    if (range) ranges.push_back(*range);
    EXPECT_EQ(why, kNoPadLeftText);
    if (round == 0) ranges.push_back(on_drive.encrypt_with_range(file, out, "otp1_plain_name").second);
  }
  expect_apart(ranges);
  EXPECT_EQ(ranges[1].start, local_range.end) << "the drive goes on where the local pad stopped";

  // The file made with the local pad still decrypts, on both.
  for (test::PadRunner* runner : {&on_local, &on_drive}) {
    auto [plain, why] = runner->decrypt(before, dir_ / (runner == &on_local ? "back-local" : "back-drive"));
    ASSERT_TRUE(why.empty()) << why;
    EXPECT_EQ(slurp(plain), known_bytes(500, 8));
  }
}

}  // namespace
}  // namespace qs
