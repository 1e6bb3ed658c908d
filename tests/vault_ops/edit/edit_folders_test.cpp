// The private root of the working copies, the session folders, the working
// name's extension and the start-up purge.
#include "vault_ops/edit/edit_folders.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>
#include <string>

#include "support/temp_dir.hpp"
#include "vault_ops/edit/edit_session_fixture.hpp"

namespace qs {
namespace {

namespace fs = std::filesystem;
using test::mode_of;

// Sets an environment variable for the scope (unset when given none).
class EnvScope {
 public:
  // Keeps the name as a bare pointer, so it must outlive the scope; the callers pass literals. The
  // old value is copied into a string before the variable changes, because the pointer from getenv
  // may not survive setenv.
  EnvScope(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  // An empty saved_ means the variable was unset before, which differs from set to an empty
  // string, so it is unset again. Nested scopes on one variable unwind in reverse order, each
  // putting back what it found.
  ~EnvScope() {
    if (saved_)
      ::setenv(name_, saved_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

// Creates the missing parents too, so a single call can lay out a vault, file and session folder
// with a file inside.
void touch(const fs::path& p, const std::string& text = "x") {
  fs::create_directories(p.parent_path());
  test::spit(p, std::vector<std::uint8_t>(text.begin(), text.end()));
}

TEST(EditSessionsRoot, TheOverrideElseTheRuntimeFolderElseAFolderOfTheUserInTmp) {
  struct Case {
    std::optional<std::string_view> override_root;
    std::optional<std::string_view> runtime;
    fs::path root;
    std::vector<fs::path> chain;
  };
  const fs::path tmp = "/var/tmp";
  // An override is trimmed and used as it is, with itself as the whole chain. One that is blank,
  // or the bytes "\xff/x", gives way to the runtime folder. A runtime value that is empty,
  // relative or unset gives way to the tmp folder, where the user id 7 becomes part of the name.
  // The chain runs from the outermost folder down and leaves out the runtime or tmp folder itself.
  const Case cases[] = {
      {" /srv/sessions\t", "/run/user/7", "/srv/sessions", {"/srv/sessions"}},
      {"   ",
       "/run/user/7",
       "/run/user/7/orvune/edit-sessions",
       {"/run/user/7/orvune", "/run/user/7/orvune/edit-sessions"}},
      {"\xff/x",
       "/run/user/7",
       "/run/user/7/orvune/edit-sessions",
       {"/run/user/7/orvune", "/run/user/7/orvune/edit-sessions"}},
      {std::nullopt, "", "/var/tmp/orvune-7/edit-sessions", {"/var/tmp/orvune-7", "/var/tmp/orvune-7/edit-sessions"}},
      {std::nullopt,
       "relative/run",
       "/var/tmp/orvune-7/edit-sessions",
       {"/var/tmp/orvune-7", "/var/tmp/orvune-7/edit-sessions"}},
      {std::nullopt,
       std::nullopt,
       "/var/tmp/orvune-7/edit-sessions",
       {"/var/tmp/orvune-7", "/var/tmp/orvune-7/edit-sessions"}},
  };
  for (const Case& c : cases) {
    // The environment values, the tmp folder and the user id are all arguments, so the table runs
    // without changing the process environment.
    const EditSessionsRoot r = edit_sessions_root_from(c.override_root, c.runtime, tmp, 7);
    EXPECT_EQ(r.root, c.root) << c.override_root.value_or("(unset)");
    EXPECT_EQ(r.private_chain, c.chain) << c.override_root.value_or("(unset)");
  }
}

TEST(WorkingName, TheExtensionOfTheStoredNameAsAFileNameHasIt) {
  struct Case {
    std::string name;
    std::optional<std::string> ext;
  };
  // Separators turn into underscores before the last dot is looked for: "dir.d/name" becomes
  // "dir.d_name" and yields "d_name", where splitting the path first would yield nothing. Spaces
  // and dots at the end do not count, so "report. " has no extension, and neither has a name whose
  // only dot comes first. The row with a NUL gives its length, 5, because a plain literal would
  // end at the NUL.
  const Case cases[] = {
      {"notes", std::nullopt},    {"a.b.TXT", "TXT"},
      {"report. ", std::nullopt}, {".bashrc", std::nullopt},
      {"a.", std::nullopt},       {"..", std::nullopt},
      {".", std::nullopt},        {"", std::nullopt},
      {"sheet.xlsx", "xlsx"},     {"x. md ", "md"},
      {"dir.d/name", "d_name"},   {"a\\b.c/d", "c_d"},
      {"x/../y.sh", "sh"},        {std::string("a.t\0x", 5), std::nullopt},
  };
  const std::regex form("work-[0-9a-f]{8}");
  for (const Case& c : cases) {
    EXPECT_EQ(working_name_extension(c.name), c.ext) << c.name;
    const std::string name = working_file_name(c.name);
    // Takes off the extension and its dot: "work-0123abcd.xlsx" has 18 characters, less 4 and 1
    // leaves the 13 of "work-" and eight hex digits.
    const std::string stem = c.ext ? name.substr(0, name.size() - c.ext->size() - 1) : name;
    EXPECT_TRUE(std::regex_match(stem, form)) << name;
    if (c.ext) {
      EXPECT_EQ(name.substr(stem.size()), "." + *c.ext);
    }
    // A slash carried over from the stored name would put the working copy in another folder than
    // its session's.
    EXPECT_EQ(name.find('/'), std::string::npos) << name;
  }
}

class EditFolders : public ::testing::Test {
 protected:
  test::TempDir dir;
  fs::path root() const { return dir / "root"; }
  // Declared after `dir`, whose path it uses, and so destroyed before it: the variable is restored
  // before the temporary folder goes. The root itself is not created here, so tests can choose
  // what stands in its place.
  EnvScope scope{"QUILLSTAVE_EDIT_SESSIONS_ROOT", (dir / "root").string()};
};

TEST_F(EditFolders, EverySessionGetsANewPrivateFolder) {
  // Both calls use the same two ids, so only the session part of the path can keep them apart.
  auto first = create_session_dir(0xab, 0xcd);
  auto second = create_session_dir(0xab, 0xcd);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(first->path, second->path) << "two starts within one second differ by their random parts";
  const std::regex form("sess-[0-9]+-[0-9a-f]{8}");
  EXPECT_TRUE(std::regex_match(first->session_id, form)) << first->session_id;
  // The ids are written as 16 hex digits padded with zeros, so 0xab becomes "00000000000000ab".
  EXPECT_EQ(first->path, root() / "00000000000000ab" / "00000000000000cd" / first->session_id);
  // Every level from the root down to the session folder has to be closed to group and others, not
  // just the last one.
  for (const fs::path& p : {root(), root() / "00000000000000ab", first->path.parent_path(), first->path})
    EXPECT_EQ(mode_of(p), 0700u) << p;
}

TEST_F(EditFolders, ARootThatIsNotPrivateIsRefused) {
  const fs::path target = dir / "elsewhere";
  fs::create_directories(target);
  // The target is an ordinary empty folder, so the refusal must come from looking at the link
  // itself and not at what it leads to.
  fs::create_directory_symlink(target, root());
  auto linked = create_session_dir(1, 2);
  ASSERT_FALSE(linked);
  // The message names the wanted root first and then the folder that failed the check; here they
  // are the same path.
  EXPECT_EQ(linked.error(), "create edit-sessions root '" + root().string() + "': '" + root().string() +
                                "': not a real folder (a link or another kind of file)");
  EXPECT_TRUE(fs::is_empty(target)) << "nothing was made through the link";

  // Removes only the link, so a real folder can take its place.
  fs::remove(root());
  fs::create_directory(root());
  // Mode 0770: the owner is right and others have no access, which leaves the group's write bit as
  // the reason for refusal.
  fs::permissions(root(), fs::perms::owner_all | fs::perms::group_all);
  auto shared = create_session_dir(1, 2);
  ASSERT_FALSE(shared);
  EXPECT_TRUE(shared.error().ends_with("writable by group or others")) << shared.error();

  // The cases above have already run at this point; only the ownership case is skipped, since
  // chown to another user needs root.
  if (::geteuid() != 0) GTEST_SKIP() << "a folder of another user needs root";
  // Back to 0700 first, otherwise the group's write bit would still be set and could be the reason
  // reported.
  fs::permissions(root(), fs::perms::owner_all);
  ASSERT_EQ(::chown(root().c_str(), 65534, 65534), 0);
  auto foreign = create_session_dir(1, 2);
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(foreign.error().ends_with("owned by another user")) << foreign.error();
  EXPECT_TRUE(fs::is_empty(root()));
}

TEST_F(EditFolders, ALinkPlantedUnderTheRuntimeFolderIsRefused) {
  // Lifts the fixture's override, which would otherwise win over XDG_RUNTIME_DIR and keep the
  // linked folder from being visited.
  EnvScope no_override("QUILLSTAVE_EDIT_SESSIONS_ROOT", std::nullopt);
  const fs::path runtime = dir / "run";
  fs::create_directories(runtime);
  EnvScope xdg("XDG_RUNTIME_DIR", runtime.string());
  const fs::path target = dir / "attacker";
  fs::create_directories(target);
  fs::create_directory_symlink(target, runtime / "orvune");
  // The link replaces the first folder of the private chain, one level above the root, so the
  // message below names two different paths. Checking the root alone would miss it.
  auto made = create_session_dir(1, 2);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), "create edit-sessions root '" + (runtime / "orvune/edit-sessions").string() + "': '" +
                              (runtime / "orvune").string() + "': not a real folder (a link or another kind of file)");
  EXPECT_TRUE(fs::is_empty(target));

  // With the link gone the same call succeeds, which shows that nothing else in the setup caused
  // the refusal.
  fs::remove(runtime / "orvune");
  made = create_session_dir(1, 2);
  ASSERT_TRUE(made) << made.error();
  EXPECT_TRUE(made->path.string().starts_with((runtime / "orvune/edit-sessions/").string()));
  EXPECT_EQ(mode_of(runtime / "orvune"), 0700u);
}

TEST_F(EditFolders, ThePurgeRemovesSessionFoldersAndWhatTheyEmptiedAndNothingElse) {
  const fs::path outside = dir / "outside";
  // The name begins with "sess-" on purpose: a purge that followed the second-level link
  // 000000000000000d into `outside` would meet what looks like a session folder.
  touch(outside / "sess-keep/precious.txt");
  touch(outside / "precious.txt");
  const fs::path v1 = root() / "0000000000000001";
  const fs::path v2 = root() / "0000000000000002";
  // Folders made by touch() are held by no one, so the purge may take them, unlike those of a live
  // create_session_dir() result.
  touch(v1 / "000000000000000a/sess-1-aaaaaaaa/work-1.txt");
  touch(v1 / "000000000000000a/sess-2-bbbbbbbb/deeper/work-2");
  fs::create_directories(v1 / "000000000000000a/sess-3-cccccccc");
  fs::create_directory_symlink(outside, v1 / "000000000000000a/sess-3-cccccccc/link");  // removed, not followed
  touch(v2 / "000000000000000b/sess-4-dddddddd/w");
  touch(v2 / "000000000000000b/kept-file");        // a file at the second level keeps its folder
  touch(v2 / "000000000000000c/not-a-session/w");  // so does a folder of another name
  touch(root() / "a-file-at-the-root");
  fs::create_directory_symlink(outside, root() / "0000000000000003");  // a link at the first level
  fs::create_directories(root() / "0000000000000004");
  fs::create_directory_symlink(outside, root() / "0000000000000004/000000000000000d");  // and at the second
  fs::create_directories(root() / "0000000000000005/000000000000000e");
  // A link with a valid session name at the session level. It has to stay, while the link inside
  // sess-3-cccccccc goes along with the folder that contains it.
  fs::create_directory_symlink(outside / "sess-keep", root() / "0000000000000005/000000000000000e/sess-5-eeeeeeee");

  purge_stale_edit_sessions();

  EXPECT_FALSE(fs::exists(v1)) << "its sessions gone, the emptied file and vault folders went too";
  // Folders are judged one by one: this session goes although kept-file beside it keeps their
  // common parent in place.
  EXPECT_FALSE(fs::exists(v2 / "000000000000000b/sess-4-dddddddd"));
  EXPECT_TRUE(fs::exists(v2 / "000000000000000b/kept-file"));
  EXPECT_TRUE(fs::exists(v2 / "000000000000000c/not-a-session/w"));
  EXPECT_TRUE(fs::exists(root() / "a-file-at-the-root"));
  EXPECT_TRUE(fs::is_symlink(root() / "0000000000000003"));
  EXPECT_TRUE(fs::is_symlink(root() / "0000000000000004/000000000000000d"));
  EXPECT_TRUE(fs::is_symlink(root() / "0000000000000005/000000000000000e/sess-5-eeeeeeee"));
  EXPECT_TRUE(fs::exists(outside / "sess-keep/precious.txt")) << "no link was followed";
  EXPECT_TRUE(fs::exists(outside / "precious.txt"));
}

// A session of a program that is still running (this one, or another
// instance started later) holds its folder locked: the purge leaves it.
TEST_F(EditFolders, ThePurgeLeavesTheFolderOfASessionThatIsStillRunning) {
  auto live = create_session_dir(0x1, 0x2);
  ASSERT_TRUE(live) << live.error();
  touch(live->path / "work-1.txt");
  // A sibling in the same file folder as the live session, so the purge has to decide for each
  // session folder and not for the file as a whole.
  const fs::path stale = live->path.parent_path() / "sess-1-00000000";
  touch(stale / "w");
  purge_stale_edit_sessions();
  EXPECT_TRUE(fs::exists(live->path / "work-1.txt"));
  EXPECT_FALSE(fs::exists(stale));
  live->hold.reset();  // the session ended without its clean-up: the next start removes it
  purge_stale_edit_sessions();
  // With the last session gone, the file folder, the vault folder and the root are empty in turn
  // and are removed as well.
  EXPECT_FALSE(fs::exists(root()));
}

TEST_F(EditFolders, AnEmptiedRootGoesAndAMissingOrForeignRootIsLeftAlone) {
  purge_stale_edit_sessions();  // no root: nothing to do
  EXPECT_FALSE(fs::exists(root()));

  auto made = create_session_dir(1, 2);
  ASSERT_TRUE(made) << made.error();
  touch(made->path / "work-00000000.txt");
  // `made` is still in scope and would keep the folder locked, so the purge would leave it and the
  // root would stay.
  made->hold.reset();  // as when the program that made it has ended
  purge_stale_edit_sessions();
  EXPECT_FALSE(fs::exists(root()));

  // A root others can write may hold anything: it is not touched.
  touch(root() / "0000000000000001/0000000000000002/sess-1-aaaaaaaa/w");
  // Mode 0703 has no group bits, so others' write access alone must stop the purge. The session
  // folder below is unlocked and validly named, and would be removed under a private root.
  fs::permissions(root(), fs::perms::owner_all | fs::perms::others_write | fs::perms::others_exec);
  purge_stale_edit_sessions();
  EXPECT_TRUE(fs::exists(root() / "0000000000000001/0000000000000002/sess-1-aaaaaaaa/w"));
}

}  // namespace
}  // namespace qs
