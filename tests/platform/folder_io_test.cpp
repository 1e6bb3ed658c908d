/*
 * Checks folder listing and link-free opening against a small real tree in a temporary directory.
 * The fixture builds the folders, files and symlinks, then keeps a descriptor on `top`, from which
 * relative paths are opened. One test compares sorted listings; the other puts the same table of
 * paths through both open functions, so the two must agree on content and on error text.
 */
#include "platform/folder_io.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace qs {
namespace {

namespace fs = std::filesystem;

class FolderIo : public ::testing::Test {
 protected:
  FolderIo() {
    fs::create_directories(dir / "top/sub");
    std::ofstream(dir / "top/sub/file") << "x";
    std::ofstream(dir / "outside") << "y";
    fs::create_symlink(dir / "top/sub", dir / "top/link-to-sub");
    fs::create_symlink(dir / "outside", dir / "top/sub/link-to-file");
    top = open_fd(dir / "top", O_RDONLY | O_DIRECTORY).value();
  }
  test::TempDir dir;
  UniqueFd top;
};

TEST_F(FolderIo, EntriesWithTheirKinds) {
  auto sub = open_fd(dir / "top/sub", O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(sub);
  std::vector<std::pair<std::string, FolderEntryKind>> got;
  for (const auto& e : read_folder_entries(sub->get())) got.emplace_back(e.name, e.kind);
  std::sort(got.begin(), got.end());
  // `link-to-file` points at a regular file, yet its kind is Other: the kind describes the entry
  // itself, not its target. The sort is needed because a directory lists its entries in no fixed
  // order.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, FolderEntryKind>>{{"file", FolderEntryKind::File},
                                                                       {"link-to-file", FolderEntryKind::Other}}));
  std::vector<std::string> names;
  for (const auto& e : read_folder_entries(top.get())) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"link-to-sub", "sub"}));
}

TEST_F(FolderIo, OpensBeneathWithoutLinksEitherWay) {
  for (auto open : {open_beneath, open_beneath_by_walk}) {
    auto ok = open(top.get(), "sub/file", O_RDONLY);
    ASSERT_TRUE(ok) << ok.error().text;
    char c = 0;
    EXPECT_EQ(::read(ok->get(), &c, 1), 1);
    EXPECT_EQ(c, 'x');
    struct Case {
      const char* rel;
      int err;
    } refused[] = {
        {"link-to-sub/file", ELOOP}, {"sub/link-to-file", ELOOP}, {"../outside", EXDEV}, {"sub/../sub/file", EXDEV},
        {"/etc/hostname", EXDEV},    {"sub//file", EXDEV},        {"", EXDEV},           {"sub/missing", ENOENT},
    };
    // `sub/../sub/file` would end inside `top`, but EXDEV is expected because of the `..` itself.
    for (const auto& r : refused) {
      auto got = open(top.get(), r.rel, O_RDONLY);
      ASSERT_FALSE(got) << r.rel;
      EXPECT_EQ(got.error().text, errno_text(r.err)) << r.rel;
    }
  }
}

}  // namespace
}  // namespace qs
