// The one walk over a tree of folders: depth first in the order asked for,
// never through a link, each folder once by its device and inode.
#include "platform/folder_walk.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "support/file_helpers.hpp"
#include "support/mount_namespace.hpp"
#include "support/temp_dir.hpp"

namespace qs {
namespace {

namespace fs = std::filesystem;

bool by_name(const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; }

// Every call of the walk as one line, each entry entered when it is a folder.
struct Trace : WalkVisitor {
  std::vector<std::string> lines;
  std::string stop_at;  // an entry's name that ends the walk
  std::function<void(const WalkEntry&)> before_enter;

  WalkStep entered(const WalkFolder& f) override {
    lines.push_back("entered " + std::to_string(f.depth) + " " + (f.parent ? f.name : "top"));
    return WalkStep::Next;
  }
  WalkStep entry(const WalkEntry& e) override {
    const char* kind = e.entry.kind == FolderEntryKind::Folder ? "folder"
                       : e.entry.kind == FolderEntryKind::File ? "file"
                                                               : "other";
    lines.push_back(std::string(kind) + " " + e.entry.name);
    if (e.entry.name == stop_at) return WalkStep::Stop;
    if (e.entry.kind != FolderEntryKind::Folder) return WalkStep::Next;
    if (before_enter) before_enter(e);
    return WalkStep::Enter;
  }
  WalkStep unreadable(const WalkFolder&, const FolderEntry& e, int err) override {
    lines.push_back("unreadable " + e.name + " " + std::to_string(err));
    return WalkStep::Next;
  }
  WalkStep left(const WalkFolder& f) override {
    lines.push_back("left " + (f.parent ? f.name : std::string("top")));
    return WalkStep::Next;
  }
};

class FolderWalk : public ::testing::Test {
 protected:
  FolderWalk() {
    fs::create_directories(top / "a/b");
    test::write_text(top / "a/x", "x");
    test::write_text(top / "a/b/y", "y");
    test::write_text(top / "f", "f");
    test::write_text(top / "skip.me", "s");
    fs::create_directory_symlink(top / "a", top / "l");
    fs::create_symlink(top / "f", top / "a/lf");
  }
  test::TempDir dir;
  fs::path top = dir.path() / "top";
};

TEST_F(FolderWalk, DepthFirstInTheOrderAskedNeverThroughALink) {
  Trace t;
  const WalkOptions options{.keep = [](const FolderEntry& e) { return e.name != "skip.me"; }, .before = by_name};
  ASSERT_TRUE(walk_folder(top, t, options));
  EXPECT_EQ(t.lines,
            (std::vector<std::string>{"entered 0 top", "folder a", "entered 1 a", "folder b", "entered 2 b", "file y",
                                      "left b", "other lf", "file x", "left a", "file f", "other l", "left top"}));

  // Stop ends it at once: no folder is left after it.
  Trace stopped;
  stopped.stop_at = "b";
  ASSERT_TRUE(walk_folder(top, stopped, options));
  EXPECT_EQ(stopped.lines, (std::vector<std::string>{"entered 0 top", "folder a", "entered 1 a", "folder b"}));
}

TEST_F(FolderWalk, TheTopThroughALinkOnlyWhenAllowed) {
  Trace t;
  auto refused = walk_folder(top / "l", t);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ENOTDIR);  // O_DIRECTORY | O_NOFOLLOW on a link
  EXPECT_TRUE(t.lines.empty());
  ASSERT_TRUE(walk_folder(top / "l", t, {.follow_top = true, .before = by_name}));
  EXPECT_EQ(t.lines.front(), "entered 0 top");
  EXPECT_EQ(walk_folder(top / "missing", t).error(), ENOENT);
  EXPECT_EQ(walk_folder(top / "f", t, {.follow_top = true}).error(), ENOTDIR);
}

TEST_F(FolderWalk, AFolderGoneOrChangedSinceItsListing) {
  // Gone before it is opened: said, and the walk goes on.
  Trace gone;
  gone.before_enter = [&](const WalkEntry& e) {
    if (e.entry.name == "b") fs::remove_all(e.path());
  };
  ASSERT_TRUE(walk_folder(top / "a", gone, {.before = by_name}));
  EXPECT_EQ(gone.lines, (std::vector<std::string>{"entered 0 top", "folder b", "unreadable b " + std::to_string(ENOENT),
                                                  "other lf", "file x", "left top"}));
  // A folder turned into a link after its listing is offered as what it is now.
  fs::create_directories(top / "a/c");
  struct Swap : Trace {
    fs::path at;
    WalkStep entered(const WalkFolder& f) override {
      if (f.depth == 0) {
        fs::remove(at / "c");
        fs::create_directory_symlink(at / "..", at / "c");
      }
      return Trace::entered(f);
    }
  } swapped;
  swapped.at = top / "a";
  ASSERT_TRUE(walk_folder(top / "a", swapped, {.before = by_name}));
  EXPECT_EQ(swapped.lines, (std::vector<std::string>{"entered 0 top", "other c", "other lf", "file x", "left top"}));
}

TEST_F(FolderWalk, ListsOneFolder) {
  auto names = [](const std::vector<FolderEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.name);
    return out;
  };
  auto listed = list_folder(
      top, {.keep = [](const FolderEntry& e) { return e.kind != FolderEntryKind::Other; }, .before = by_name});
  ASSERT_TRUE(listed);
  EXPECT_EQ(names(*listed), (std::vector<std::string>{"a", "f", "skip.me"}));
  EXPECT_EQ(list_folder(top / "l").error(), ENOTDIR);
  ASSERT_TRUE(list_folder(top / "l", {.follow_top = true}));
}

// A folder mounted inside itself (root only, in a mount namespace of a child
// process): each folder is walked once.
TEST_F(FolderWalk, AFolderMountedInsideItselfIsWalkedOnce) {
  fs::create_directories(top / "a/loop");
  const auto status = test::run_with_bind_mount(top, top / "a/loop", [&] {
    Trace t;
    if (!walk_folder(top, t, {.before = by_name})) return 1;
    int entered = 0;
    for (const auto& line : t.lines) entered += line.starts_with("entered ");
    return entered == 3 ? 0 : 2;  // top, a and a/b: the loop's folder is the top again
  });
  if (!status) GTEST_SKIP() << "no bind mount in a namespace of its own here (needs root)";
  EXPECT_EQ(*status, 0);
}

}  // namespace
}  // namespace qs
