/*
 * Checks that secure_delete_file overwrites a regular file, truncates it and then removes its
 * name, and that links, empty files and failures take their own paths. A hook called between the
 * overwrite and the truncation lets a test look at the bytes at that moment or notice that no
 * overwrite took place. Captured stderr shows when a warning is printed, and the returned result
 * reports whether the removal worked.
 */
#include "key_pad/secure_delete.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "key_pad/pad_fixture.hpp"
#include "support/temp_dir.hpp"

namespace qs {
namespace {

namespace fs = std::filesystem;
using test::known_bytes;
using test::slurp;
using test::spit;

// Installs a hook for one test and removes it at the end.
class HookScope {
 public:
  // The hook is one shared setting, so two scopes must not overlap. Hooks here capture locals by
  // reference, so the scope is declared after those locals and is destroyed before them.
  explicit HookScope(std::function<void(const fs::path&)> hook) {
    secure_delete_testing::set_after_overwrite_hook(std::move(hook));
  }
  ~HookScope() { secure_delete_testing::set_after_overwrite_hook(nullptr); }
};

TEST(SecureDelete, MissingFileSucceedsSilently) {
  test::TempDir dir;
  testing::internal::CaptureStderr();
  auto r = secure_delete_file(dir / "none.dat");
  // Ends the capture before the result is checked, so a failure message isn't swallowed.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(r) << r.error();
}

TEST(SecureDelete, OverwritesTruncatesAndRemoves) {
  test::TempDir dir;
  const auto path = dir / "big.dat";
  const std::size_t mib = std::size_t{1} << 20;
  const auto original = known_bytes(3 * mib);
  spit(path, original);
  ASSERT_EQ(::link(path.c_str(), (dir / "other-name").c_str()), 0);  // sees the same bytes after the unlink

  std::vector<std::uint8_t> seen;
  HookScope hook([&](const fs::path& p) {
    EXPECT_EQ(p, path);
    // Copies the content while it still has its full length; the later truncation would leave
    // nothing to compare.
    seen = slurp(p);
  });
  testing::internal::CaptureStderr();
  auto r = secure_delete_file(path);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(r) << r.error();

  // Before the truncation: the same length, every 1 MiB block rewritten.
  ASSERT_EQ(seen.size(), original.size());
  for (std::size_t block = 0; block < 3; ++block) {
    const auto at = static_cast<std::ptrdiff_t>(block * mib);
    // Compares block by block, because a comparison of the whole file would pass even if just one
    // block had changed.
    EXPECT_FALSE(
        std::equal(seen.begin() + at, seen.begin() + at + static_cast<std::ptrdiff_t>(mib), original.begin() + at))
        << block;
  }
  // symlink_status looks at the name itself and doesn't follow a link.
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  // The second name keeps the inode alive, so its size of 0 proves that the file was truncated and
  // not merely unlinked.
  EXPECT_EQ(fs::file_size(dir / "other-name"), 0u);
}

TEST(SecureDelete, LinkIsRemovedNotFollowed) {
  test::TempDir dir;
  const auto target = dir / "target.dat";
  const auto content = known_bytes(5000);
  spit(target, content);
  fs::create_symlink(target, dir / "link.dat");
  bool overwrote = false;
  HookScope hook([&](const fs::path&) { overwrote = true; });
  auto r = secure_delete_file(dir / "link.dat");
  ASSERT_TRUE(r) << r.error();
  // The hook never ran, so nothing was written through the link, and the target below keeps its
  // content.
  EXPECT_FALSE(overwrote);
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "link.dat")));
  EXPECT_EQ(slurp(target), content);
}

TEST(SecureDelete, EmptyFileIsRemoved) {
  test::TempDir dir;
  spit(dir / "empty.dat", {});
  bool overwrote = false;
  HookScope hook([&](const fs::path&) { overwrote = true; });
  ASSERT_TRUE(secure_delete_file(dir / "empty.dat"));
  // With no bytes to overwrite the hook isn't reached, yet the file is still removed.
  EXPECT_FALSE(overwrote);
  EXPECT_FALSE(fs::exists(dir / "empty.dat"));
}

TEST(SecureDelete, FailuresWarnAndReportTheRemoval) {
  test::TempDir dir;
  spit(dir / "file", known_bytes(10));
  // A path below a regular file fails with "Not a directory" rather than "not found", so it
  // doesn't count as already gone.
  const auto under_file = dir / "file" / "x";
  testing::internal::CaptureStderr();
  auto r = secure_delete_file(under_file);
  // The failed stat is just a warning. The removal is still tried, and its error is the one
  // returned.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[secure_delete_file] warn: stat '" + under_file.string() +
                                                        "' failed: Not a directory — will still try unlink\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "remove '" + under_file.string() + "': Not a directory");

  fs::create_directory(dir / "folder");
  r = secure_delete_file(dir / "folder");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "remove '" + (dir / "folder").string() + "': Is a directory");
  // A folder is refused and stays in place.
  EXPECT_TRUE(fs::is_directory(dir / "folder"));
}

}  // namespace
}  // namespace qs
