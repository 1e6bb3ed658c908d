// Path expansion: the walk, its filters and its order, read directly.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "quick/path_expand.hpp"
#include "quick_fixture.hpp"
#include "support/temp_dir.hpp"

namespace qs {
namespace {

namespace fs = std::filesystem;
using test::put_file;

// "path=size" lines, or the error text.
std::string listing(const IoResult<std::vector<FileEntry>>& r) {
  // Errors become text too, so one string comparison covers success, order, sizes and failure.
  if (!r) return "error: " + r.error().text;
  std::string out;
  for (const auto& e : *r) out += e.path + "=" + std::to_string(e.size) + "\n";
  return out;
}

std::string lines(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) out += i + "\n";
  return out;
}

// GoogleTest builds a new fixture object for each test, so every test starts with its own folder.
class PathExpansion : public ::testing::Test {
 protected:
  std::string at(const std::string& rel) const { return (dir_ / rel).string(); }
  test::TempDir dir_;
};

TEST_F(PathExpansion, FiltersEncryptedFilesAndSortsByPath) {
  put_file(dir_ / "t/a.txt", "a");
  put_file(dir_ / "t/b.orvx", "bb");
  put_file(dir_ / "t/sub/c.TXT", "ccc");
  put_file(dir_ / "t/sub/d.ORVX", "dddd");
  // The suffix is compared without regard to case, while names are reported as they are on disk:
  // d.ORVX is dropped here and listed below.
  EXPECT_EQ(listing(expand_path(at("t"), EncryptedFiles::Drop)), lines({at("t/a.txt=1"), at("t/sub/c.TXT=3")}));
  EXPECT_EQ(listing(expand_path(at("t"), EncryptedFiles::Only)), lines({at("t/b.orvx=2"), at("t/sub/d.ORVX=4")}));
  // A trailing "/" is not doubled.
  EXPECT_EQ(listing(expand_path(at("t/sub/"), EncryptedFiles::Drop)), lines({at("t/sub/c.TXT=3")}));
  // A given file is filtered by its own name.
  EXPECT_EQ(listing(expand_path(at("t/b.orvx"), EncryptedFiles::Drop)), "");
  EXPECT_EQ(listing(expand_path(at("t/b.orvx"), EncryptedFiles::Only)), lines({at("t/b.orvx=2")}));
}

TEST_F(PathExpansion, DotNamesOfTheWalk) {
  put_file(dir_ / "t/report.orvx.txt", "r");
  put_file(dir_ / "t/.orvx", "o");
  // The last suffix alone counts, so report.orvx.txt is a plain file, and so is a name that
  // consists of nothing but ".orvx".
  EXPECT_EQ(listing(expand_path(at("t"), EncryptedFiles::Drop)), lines({at("t/.orvx=1"), at("t/report.orvx.txt=1")}));
  EXPECT_EQ(listing(expand_path(at("t"), EncryptedFiles::Only)), "");
}

TEST_F(PathExpansion, GivenLinksAreFollowedLinksInsideAreNot) {
  put_file(dir_ / "outside/e.txt", "eeeee");
  put_file(dir_ / "t/a.txt", "a");
  fs::create_directory_symlink(dir_ / "outside", dir_ / "t/linkdir");
  fs::create_symlink(dir_ / "outside/e.txt", dir_ / "t/linkfile.txt");
  fs::create_symlink(dir_ / "gone", dir_ / "t/dangling.txt");
  EXPECT_EQ(listing(expand_path(at("t"), EncryptedFiles::Drop)), lines({at("t/a.txt=1")}));
  // The result keeps the path as given, through the link, instead of the resolved one under
  // "outside".
  EXPECT_EQ(listing(expand_path(at("t/linkdir"), EncryptedFiles::Drop)), lines({at("t/linkdir/e.txt=5")}));
  EXPECT_EQ(listing(expand_path(at("t/linkfile.txt"), EncryptedFiles::Drop)), lines({at("t/linkfile.txt=5")}));
  // The same dangling link is passed over silently inside a walk but is an error when given
  // outright.
  EXPECT_EQ(listing(expand_path(at("t/dangling.txt"), EncryptedFiles::Drop)),
            "error: metadata: No such file or directory");
}

TEST_F(PathExpansion, EmptyMissingAndBlankPaths) {
  fs::create_directories(dir_ / "empty");
  EXPECT_EQ(listing(expand_path(at("empty"), EncryptedFiles::Drop)), "");
  EXPECT_EQ(listing(expand_path(at("missing"), EncryptedFiles::Drop)), "error: metadata: No such file or directory");
  EXPECT_EQ(listing(expand_path("", EncryptedFiles::Drop)), "error: metadata: No such file or directory");
  // The explicit length keeps the NUL byte in the string. A C call would stop at it and look up
  // "a", so such a path must be refused instead.
  EXPECT_EQ(listing(expand_path(std::string("a\0b", 3), EncryptedFiles::Drop)), "error: metadata: Invalid argument");
}

TEST_F(PathExpansion, OnlyRegularFilesAndNoFifoIsOpened) {
  put_file(dir_ / "t/a.txt", "a");
  fs::create_directories(dir_ / "t/sub");
  test::make_fifo(dir_ / "t/pipe.txt");
  test::make_fifo(dir_ / "t/sub/pipe2");
  // Opening a FIFO without a writer would block this test forever.
  EXPECT_EQ(listing(expand_path(at("t"), EncryptedFiles::Drop)), lines({at("t/a.txt=1")}));
  // Given by name, a FIFO is no error; it just yields no entry.
  EXPECT_EQ(listing(expand_path(at("t/pipe.txt"), EncryptedFiles::Drop)), "");
  // A device given outright: /dev/zero would never end, /dev/null is empty.
  EXPECT_EQ(listing(expand_paths({"/dev/zero", "/dev/null"}, EncryptedFiles::Drop)), "");
}

TEST_F(PathExpansion, ByteOrderAndLossyNames) {
  // Order is by unsigned byte: B (0x42), _ (0x5F), a (0x61), and 0xC3 last. "a" comes before
  // "a.txt" because it is a prefix of it.
  for (const char* name : {"a.txt", "B.txt", "a", "_", "\xC3\xA9.txt"}) put_file(dir_ / "t" / name, "x");
  // 0xFF never occurs in UTF-8, so the listed path has the replacement character (EF BF BD) in its
  // place.
  put_file(dir_ / "t" / "bad\xFF.txt", "x");
  EXPECT_EQ(listing(expand_path(at("t"), EncryptedFiles::Drop)),
            lines({at("t/B.txt=1"), at("t/_=1"), at("t/a=1"), at("t/a.txt=1"), at("t/bad\xEF\xBF\xBD.txt=1"),
                   at("t/\xC3\xA9.txt=1")}));
}

TEST_F(PathExpansion, SeveralPathsMergeOnceAndFailWhole) {
  put_file(dir_ / "t/a.txt", "a");
  put_file(dir_ / "t/z.txt", "zz");
  put_file(dir_ / "other.txt", "ooo");
  // z.txt and a.txt are each reached twice, by name and through the folder, but listed once. The
  // result is sorted as a whole and not by argument.
  EXPECT_EQ(listing(expand_paths({at("t/z.txt"), at("t"), at("other.txt"), at("t/a.txt")}, EncryptedFiles::Drop)),
            lines({at("other.txt=3"), at("t/a.txt=1"), at("t/z.txt=2")}));
  EXPECT_EQ(listing(expand_paths({at("t"), at("missing")}, EncryptedFiles::Drop)),
            "error: metadata: No such file or directory");
  EXPECT_EQ(listing(expand_paths({}, EncryptedFiles::Drop)), "");
}

TEST_F(PathExpansion, LargeTreeKeepsEverySize) {
  // Enough files that several threads share reading the sizes.
  std::vector<std::string> want;
  for (int i = 0; i < 5000; ++i) {
    // Fifty folders of 100 files, every tenth one encrypted, which leaves 4500 expected lines.
    // Number 27 is t/f0/n27.txt with 27 % 13 = 1 byte; sizes that differ between neighbours reveal
    // one assigned to the wrong file.
    const std::string rel = "t/f" + std::to_string(i / 100) + "/n" + std::to_string(i) + (i % 10 ? ".txt" : ".orvx");
    put_file(dir_ / rel, std::string(static_cast<std::size_t>(i % 13), 'x'));
    if (i % 10) want.push_back(at(rel) + "=" + std::to_string(i % 13));
  }
  // Creation order is not path order: f10 sorts before f2.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(listing(expand_path(at("t"), EncryptedFiles::Drop)), lines(want));
}

// A folder bind-mounted inside its own tree is walked once. The mount lives
// in a private mount namespace of a child process, so nothing outlives it.
TEST_F(PathExpansion, BindMountLoopIsWalkedOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "bind mounts need root";
  put_file(dir_ / "t/a.txt", "a");
  fs::create_directories(dir_ / "t/sub/loop");
  const std::string expected = lines({at("t/a.txt=1")});
  // The child leaves through _exit, so it neither runs the fixture's destructor, which would act
  // on the parent's folder, nor carries on with the remaining tests.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Making the whole tree private keeps the bind mount from propagating back to the parent's
    // namespace. Exit status 77 tells the parent to skip.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(77);
    if (::mount(at("t").c_str(), at("t/sub/loop").c_str(), nullptr, MS_BIND, nullptr) != 0) ::_exit(77);
    ::alarm(20);
    ::_exit(listing(expand_path(at("t"), EncryptedFiles::Drop)) == expected ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // An endless walk is killed by the child's 20 second alarm, so the child ends by a signal and
  // this check fails instead of the test hanging.
  ASSERT_TRUE(WIFEXITED(status)) << "the walk did not end";
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace qs
