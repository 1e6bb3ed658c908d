#include "files/temp_file.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <filesystem>
#include <string>
#include <vector>

#include "demo_mode/demo_fixture.hpp"
#include "files/whole_file.hpp"
#include "files/write_faults.hpp"
#include "support/file_helpers.hpp"
#include "support/temp_dir.hpp"

namespace qs {
namespace {

using test::names_in;

using test::mode_of;

namespace fs = std::filesystem;

TEST(TempFile, CommitReplacesTheTargetAndLeavesNothingElse) {
  test::TempDir tmp;
  test::write_text(tmp / "out", "old");
  {
    auto file = TempFile::create_in(tmp.path(), "t");
    ASSERT_TRUE(file) << file.error().text;
    EXPECT_EQ(file->path().parent_path(), tmp.path());
    EXPECT_TRUE(file->path().filename().string().starts_with(".tmp.t-"));
    struct stat st {};
    ASSERT_EQ(::fstat(file->fd(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    const std::string text = "new";
    ASSERT_TRUE(write_all(file->fd(), std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
    // Unnamed until it is complete.
    EXPECT_TRUE(file->unnamed());
    EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"out"});
    ASSERT_TRUE(file->commit(tmp / "out"));
  }
  EXPECT_EQ(test::read_text(tmp / "out"), "new");
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"out"});
}

TEST(TempFile, RemovedUnlessCommittedAndTwoNamesNeverMeet) {
  test::TempDir tmp;
  fs::path first_name;
  {
    auto a = TempFile::create_in(tmp.path(), "t");
    auto b = TempFile::create_in(tmp.path(), "t");
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->path(), b->path());
    first_name = a->path();
    ASSERT_TRUE(a->flush());
  }
  EXPECT_FALSE(fs::exists(first_name));
  EXPECT_TRUE(names_in(tmp.path()).empty());
}

TEST(TempFile, NeverWritesThroughALinkAtItsName) {
  test::TempDir tmp;
  test::write_text(tmp / "target", "keep");
  fs::create_symlink(tmp / "target", tmp / "planted");
  auto file = TempFile::create(tmp / "planted");
  ASSERT_FALSE(file);
  EXPECT_EQ(test::read_text(tmp / "target"), "keep");
  EXPECT_TRUE(fs::is_symlink(tmp / "planted"));
}

TEST(TempFile, CommitOntoAFolderFailsAndRemovesTheTemporaryFile) {
  test::TempDir tmp;
  fs::create_directory(tmp / "out");
  {
    auto file = TempFile::create_in(tmp.path(), "t");
    ASSERT_TRUE(file);
    EXPECT_FALSE(file->commit(tmp / "out"));
  }
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"out"});
}

TEST(WholeFile, ReadsEveryByteOrTellsWhy) {
  test::TempDir tmp;
  test::write_text(tmp / "f", std::string(200000, 'x'));
  auto bytes = read_whole_file(tmp / "f");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), 200000u);
  EXPECT_TRUE(read_whole_file(tmp / "empty-name-that-is-not-there").error().kind == ErrorKind::NotFound);
}

TEST(TempFile, FreshNameIsCreatedPrivateAndClearsALeftover) {
  test::TempDir tmp;
  const fs::path p = tmp / ".tmp.X.otpl";
  test::write_text(p, "left by an earlier run");
  ::chmod(p.c_str(), 0644);
  {
    auto fd = TempFile::create_fresh(p);
    ASSERT_TRUE(fd) << fd.error().text;
    fd->release();
  }
  EXPECT_EQ(fs::file_size(p), 0u);
  EXPECT_EQ(mode_of(p), 0600u);

  // A planted link is removed itself; its target is not written.
  fs::remove(p);
  test::write_text(tmp / "target", "keep");
  fs::create_symlink(tmp / "target", p);
  auto again = TempFile::create_fresh(p);
  ASSERT_TRUE(again);
  again->release();
  EXPECT_FALSE(fs::is_symlink(p));
  EXPECT_EQ(test::read_text(tmp / "target"), "keep");
}

// A writer killed in the middle of its output (kill -9: no destructor runs)
// leaves nothing under any name: an unnamed file vanishes with the process;
// where the file system has none, the next writer in that folder removes
// what the killed one left, but never a living writer's file or a file of
// another naming.
TEST(TempFile, AKilledWriterLeavesNoFileBehind) {
  for (const bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "unnamed" : "named");
    test::TempDir tmp;
    test::write_text(tmp / ".tmp.X.otpl", "other naming");
    test::write_text(tmp / "notes.part", "other naming");
    const std::vector<std::string> others{".tmp.X.otpl", "notes.part"};
    // A file system without unnamed files.
    if (!unnamed)
      set_write_fault_hook_for_tests([](WriteStep s) { return s == WriteStep::UnnamedTmpCreate ? EOPNOTSUPP : 0; });
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto file = TempFile::create_in(tmp.path(), "dec");
      if (!file) ::_exit(2);
      const std::vector<std::uint8_t> plaintext(1 << 20, 0x5A);
      if (!write_all(file->fd(), plaintext)) ::_exit(3);
      (void)!::write(ready[1], "x", 1);
      ::pause();
      ::_exit(4);
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    // While the writer lives, a sweep leaves its file alone.
    const auto during = names_in(tmp.path());
    EXPECT_EQ(remove_stale_temporaries(tmp.path()), 0u);
    EXPECT_EQ(names_in(tmp.path()), during);
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status));
    ::close(ready[0]);
    ::close(ready[1]);

    if (unnamed) {
      EXPECT_EQ(names_in(tmp.path()), others);
    } else {
      EXPECT_EQ(names_in(tmp.path()).size(), 3u);
      auto next = TempFile::create_in(tmp.path(), "t");
      ASSERT_TRUE(next) << next.error().text;
      EXPECT_FALSE(next->unnamed());
      ASSERT_TRUE(next->commit(tmp / "out"));
      EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{".tmp.X.otpl", "notes.part", "out"}));
    }
    set_write_fault_hook_for_tests(nullptr);
  }
}

TEST(TempFile, RenameNoReplaceNeverReplacesAnExistingFile) {
  test::TempDir tmp;
  test::write_text(tmp / "new", "new");
  test::write_text(tmp / "log", "old");
  EXPECT_FALSE(rename_no_replace(tmp / "new", tmp / "log"));
  EXPECT_EQ(test::read_text(tmp / "log"), "old");
  fs::remove(tmp / "log");
  ASSERT_TRUE(rename_no_replace(tmp / "new", tmp / "log"));
  EXPECT_EQ(test::read_text(tmp / "log"), "new");
  EXPECT_FALSE(fs::exists(tmp / "new"));
}

// Commits that leave their folder's flush for later: the file is in place at
// once, each folder is flushed once, and a folder that cannot be flushed is
// reported with the first file committed into it.
TEST(TempFile, DeferredFolderFlushesNameTheFirstFileOfAFolderThatFails) {
  test::TempDir tmp;
  fs::create_directories(tmp / "kept");
  fs::create_directories(tmp / "gone");
  DeferredFolderFlushes later;
  EXPECT_TRUE(later.empty());
  for (const fs::path& target : {tmp / "kept" / "a", tmp / "gone" / "b", tmp / "kept" / "c", tmp / "gone" / "d"}) {
    auto file = TempFile::create_in(target.parent_path(), "t");
    ASSERT_TRUE(file) << file.error().text;
    ASSERT_TRUE(file->commit(target, &later));
    EXPECT_TRUE(fs::exists(target));
  }
  EXPECT_FALSE(later.empty());
  // A file where the folder was: the folder cannot be opened to flush.
  fs::remove_all(tmp / "gone");
  test::spit(tmp / "gone", test::bytes_of("not a folder"));
  auto flushed = later.flush();
  ASSERT_FALSE(flushed);
  EXPECT_EQ(flushed.error().target, tmp / "gone" / "b");
  EXPECT_EQ(flushed.error().error.text, "Not a directory");
  EXPECT_TRUE(later.empty());
  EXPECT_TRUE(later.flush());  // nothing left to do
  EXPECT_EQ(names_in(tmp / "kept"), (std::vector<std::string>{"a", "c"}));
}

TEST(TempFile, DeferredFolderFlushesPassOverAFolderThatIsGone) {
  // A deletion may take the files and then their folder before the flush.
  test::TempDir tmp;
  fs::create_directories(tmp / "kept");
  fs::create_directories(tmp / "gone");
  DeferredFolderFlushes later;
  for (const fs::path& target : {tmp / "gone" / "a", tmp / "kept" / "b"}) {
    auto file = TempFile::create_in(target.parent_path(), "t");
    ASSERT_TRUE(file) << file.error().text;
    ASSERT_TRUE(file->commit(target, &later));
  }
  fs::remove_all(tmp / "gone");
  EXPECT_TRUE(later.flush());
  EXPECT_TRUE(later.empty());
}

}  // namespace
}  // namespace qs
