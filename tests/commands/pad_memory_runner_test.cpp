// A lost pad-usage log never starts a used pad again at 0: this computer
// remembers the highest `used` it saw of each key drive (key uid and drive
// name), across runs, and a log made anew below it is raised before any
// range is handed out.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "encrypt_fixture.hpp"
#include "key_pad/pad_log.hpp"
#include "key_pad/pad_usage_memory.hpp"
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

class PadMemory : public ::testing::Test {
 protected:
  fs::path volume(const std::string& name) {
    const fs::path p = dir_ / "volumes" / name;
    fs::create_directories(p);
    return p;
  }
  fs::path plaintext(std::size_t size) {
    const fs::path p = dir_ / "ledger.txt";
    spit(p, known_bytes(size, 5));
    return p;
  }
  fs::path out() {
    fs::create_directories(dir_ / "out");
    return dir_ / "out";
  }
  fs::path demo_root() const { return dir_ / "demo"; }

  test::TempDir dir_;
};

TEST_F(PadMemory, ALostLogStartsAtTheRememberedUsedAndEarlierFilesDecryptAgain) {
  const fs::path usb = volume("usb");
  const auto drive = test::make_key_drive(usb.parent_path(), "usb", 0x70, 6);
  const fs::path file = plaintext(700);
  std::vector<fs::path> made;
  {
    test::PadRunner first(usb, demo_root());
    first.scan();
    for (const char* mode : {"otp1_plain_name", "ocv2"})
      made.push_back(first.encrypt_with_range(file, out(), mode).first);
    EXPECT_EQ(first.used(), 1400u);
  }
  ASSERT_TRUE(fs::remove(drive.record.log_path));

  // A later run: the key card shows what was spent, and the next range
  // starts there, in a log made anew.
  test::PadRunner later(usb, demo_root());
  later.scan();
  EXPECT_EQ(later.used(), 1400u);
  EXPECT_FALSE(fs::exists(drive.record.log_path)) << "looking does not create the log";
  auto [range, why] = later.reserve(file);
  ASSERT_TRUE(range) << why;
  EXPECT_EQ(range->start, 1400u);
  EXPECT_EQ(range->end, 2100u);
  auto log = read_otpl_header_at(drive.record.log_path);
  ASSERT_TRUE(log);
  EXPECT_EQ(log->used, 2100u);
  int n = 0;
  for (const fs::path& f : made) {
    SCOPED_TRACE(f.filename().string());
    auto [plain, refused] = later.decrypt(f, dir_ / ("back" + std::to_string(n++)));
    ASSERT_TRUE(refused.empty()) << refused;
    EXPECT_EQ(slurp(plain), known_bytes(700, 5));
  }

  // A log put back from an older copy is raised the same way.
  {
    LogHeader old = *log;
    old.used = 300;
    const auto bytes = build_otpl_header(old);
    spit(drive.record.log_path, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  }
  auto [next, refused] = later.reserve(file);
  ASSERT_TRUE(next) << refused;
  EXPECT_EQ(next->start, 2100u);
}

TEST_F(PadMemory, AFactoryDriveStartsAtZeroAndDrivesOfOnePadAreRememberedApart) {
  // Two MASTER drives of one pad (same key uid, two drive names), as a
  // backup and its master are, and a factory drive of another pad.
  const fs::path a = volume("a");
  const fs::path b = volume("b");
  const fs::path factory = volume("factory");
  const auto first = test::make_key_drive(a.parent_path(), "a", 0x20, 9);
  KeyHeader other = test::test_header(test::kLooseTestPadLen);
  other.key_uid = first.record.key_uid;
  other.dongle_name = {'S', 'E', 'C', 'O', 'N', 'D', '0', '1'};
  test::write_test_plain_pad(b / ".USBKEY01.dat", other, known_bytes(test::kLooseTestPadLen, 9));
  test::make_key_drive(factory.parent_path(), "factory", 0x90, 2);
  const fs::path b_log = b / otpl_file_name(first.record.key_uid);
  const fs::path file = plaintext(1000);

  test::PadRunner on_a(a, demo_root());
  test::PadRunner on_b(b, demo_root());
  on_a.scan();
  on_b.scan();
  ASSERT_TRUE(on_a.reserve(file).first);
  ASSERT_TRUE(on_a.reserve(file).first);
  ASSERT_TRUE(on_b.reserve(file).first);
  ASSERT_TRUE(fs::remove(first.record.log_path));
  ASSERT_TRUE(fs::remove(b_log));

  struct Case {
    test::PadRunner* runner;
    std::uint64_t start;
  };
  test::PadRunner on_factory(factory, demo_root());
  on_factory.scan();
  for (const auto& c : {Case{&on_a, 2000}, Case{&on_b, 1000}, Case{&on_factory, 0}}) {
    auto [range, why] = c.runner->reserve(file);
    ASSERT_TRUE(range) << why;
    EXPECT_EQ(range->start, c.start);
  }
  // The runners share this test's data folder, as runs on one computer do.
  EXPECT_EQ(remembered_used(first.record.key_uid, first.record.dongle_name), 3000u);
  EXPECT_EQ(remembered_used(first.record.key_uid, other.dongle_name), 2000u);
}

}  // namespace
}  // namespace qs
