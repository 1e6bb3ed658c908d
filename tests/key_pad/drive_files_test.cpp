// The key file and log written at a drive's root: replaced whole or not at
// all, and the key files of a root in the order a reader takes them.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "key_pad/drive_files.hpp"
#include "support/key_files.hpp"
#include "support/temp_dir.hpp"

namespace qs {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(DriveFiles, AKeyFileIsReplacedWholeOrNotAtAll) {
  test::TempDir dir;
  const fs::path key_path = drive_key_path(dir.path());
  const auto old_key = test::write_key_file(key_path, test::KeyFileSpec{}).logical;
  // Three copy steps of the 1 MiB buffer, the last one short.
  const std::size_t pad_len = 2 * kPadCopyBufferLen + 1000;
  KeyHeader header = test::test_header(pad_len);
  const auto pad = test::known_bytes(pad_len, 3);

  // The pad runs dry in the third step: the old key file stays as it was and
  // no temporary file is left.
  auto failed = write_drive_key_file(key_path, header, test::source_over(std::span(pad).first(pad_len - 1)));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Read pad: ")) << failed.error();
  EXPECT_EQ(test::slurp(key_path), old_key);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{".USBKEY01.dat"});

  ASSERT_TRUE(write_drive_key_file(key_path, header, test::source_over(pad)));
  EXPECT_EQ(test::slurp(key_path), test::logical_bytes(header, pad));
  struct stat st {};
  ASSERT_EQ(::stat(key_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{".USBKEY01.dat"});

  // The log the same way; a folder that is gone names the temporary path.
  const KeyUid uid = test::test_uid(0x00);
  const fs::path log_path = otpl_log_path(dir.path(), uid);
  EXPECT_EQ(log_path.filename(), ".000102030405060708090A0B0C0D0E0F.otpl");
  const auto log_bytes = test::known_bytes(300);
  ASSERT_TRUE(write_drive_log_file(log_path, log_bytes, "Write otpl header"));
  EXPECT_EQ(test::slurp(log_path), log_bytes);
  auto gone = write_drive_log_file(dir.path() / "gone" / "x.otpl", log_bytes, "Write otpl header");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().starts_with("Create " + (dir.path() / "gone" / ".tmp.otpl-").string())) << gone.error();
}

TEST(DriveFiles, KeyFilesAtARootTakeUsbkey01FirstThenNameOrder) {
  test::TempDir dir;
  for (const char* name : {"b.DAT", ".USBKEY01.dat", ".AAA.dat", "a.dat"})
    test::write_key_file(dir.path() / name, test::KeyFileSpec{});
  test::spit(dir.path() / "0.dat", test::known_bytes(200));  // no key header
  fs::create_directories(dir.path() / "1.dat");
  fs::create_symlink(dir.path() / "a.dat", dir.path() / "2.dat");

  auto found = key_files_at_root(dir.path());
  ASSERT_TRUE(found) << found.error();
  std::vector<std::string> names;
  for (const auto& p : *found) names.push_back(p.filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{".USBKEY01.dat", ".AAA.dat", "a.dat", "b.DAT"}));
  EXPECT_FALSE(key_files_at_root(dir.path() / "absent"));
}

}  // namespace
}  // namespace qs
