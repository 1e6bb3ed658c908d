/*
 * Checks where the local pad folder lies and how it is made. The first tests set environment
 * variables, call demo_root() and compare the path, then the file names built under it. The later
 * ones work on real folders inside a TempDir: check_demo_dir reports true, false or an error, and
 * prepare_demo_dir also creates what is missing. Both have to refuse a folder reached through a
 * link.
 */
#include "demo_mode/demo_root.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "demo_mode/demo_fixture.hpp"
#include "key_pad/pad_log.hpp"
#include "support/file_helpers.hpp"

namespace qs {
namespace {

using test::mode_of;

namespace fs = std::filesystem;
using test::ScopedEnv;

// The variables of the folder rule, each set or unset for one case.
struct RootVars {
  std::optional<std::string> demo_root, local_app_data, program_data, xdg_data_home, home, tmpdir;
};

// The six guards are locals, so all of them are still in force while demo_root() reads the
// environment. A variable left out of a case is passed as nullopt and does not leak in from the
// machine that runs the test.
fs::path root_with(const RootVars& v) {
  ScopedEnv a("QUILLSTAVE_DEMO_ROOT", v.demo_root);
  ScopedEnv b("LOCALAPPDATA", v.local_app_data);
  ScopedEnv c("PROGRAMDATA", v.program_data);
  ScopedEnv d("XDG_DATA_HOME", v.xdg_data_home);
  ScopedEnv e("HOME", v.home);
  ScopedEnv f("TMPDIR", v.tmpdir);
  return demo_root();
}

TEST(DemoRoot, FolderRuleInOrder) {
  test::TempDir tmp;
  const std::string t = tmp.path().string();
  struct Case {
    const char* what;
    RootVars vars;
    fs::path want;
  };
  // Values stand in the order of RootVars; {} is unset, "" is set but empty. Each row leaves the
  // lower-ranked variables set, so a pass proves precedence and not just a lucky fallback. The own
  // variable is used as the whole path, the others get a suffix.
  const Case cases[] = {
      {"own variable, trimmed", {" /x/pad \t", "/l", "/p", "/xdg", "/h", t}, "/x/pad"},
      {"own variable blank", {" \t ", "/l", "/p", "/xdg", "/h", t}, "/l/quillstave/demo"},
      {"own variable empty", {"", "/l", "/p", "/xdg", "/h", t}, "/l/quillstave/demo"},
      {"own variable not UTF-8", {"/x/\xff", "/l", "/p", "/xdg", "/h", t}, "/l/quillstave/demo"},
      {"LOCALAPPDATA untrimmed", {{}, " /l ", "/p", "/xdg", "/h", t}, " /l /quillstave/demo"},
      {"PROGRAMDATA", {{}, {}, "/p", "/xdg", "/h", t}, "/p/quillstave/demo"},
      // An empty value would name a folder relative to wherever the program runs.
      {"LOCALAPPDATA empty", {{}, "", "/p", "/xdg", "/h", t}, "/p/quillstave/demo"},
      {"both app-data variables empty", {{}, "", "", "/xdg", "/h", t}, "/xdg/quillstave/demo"},
      {"LOCALAPPDATA not UTF-8", {{}, "/l\xff", "/p", "/xdg", "/h", t}, "/p/quillstave/demo"},
      {"XDG_DATA_HOME", {{}, {}, {}, "/xdg", "/h", t}, "/xdg/quillstave/demo"},
      {"XDG_DATA_HOME empty", {{}, {}, {}, "", "/h", t}, "/h/.local/share/quillstave/demo"},
      {"HOME", {{}, {}, {}, {}, "/h", t}, "/h/.local/share/quillstave/demo"},
      {"temporary folder", {{}, {}, {}, {}, {}, t}, tmp.path() / "quillstave" / "demo"},
      {"temporary folder, HOME empty", {{}, {}, {}, {}, "", t}, tmp.path() / "quillstave" / "demo"},
  };
  for (const auto& c : cases) EXPECT_EQ(root_with(c.vars), c.want) << c.what;
}

TEST(DemoRoot, FilePathsAndTemporaryLogName) {
  test::TempDir tmp;
  ScopedEnv env("QUILLSTAVE_DEMO_ROOT", tmp.path().string());
  KeyUid uid{};
  // Bytes 0xa0 to 0xaf give a letter in each pair of digits, so a lower-case file name would fail.
  for (std::size_t i = 0; i < uid.size(); ++i) uid[i] = static_cast<std::uint8_t>(0xa0 + i);
  const DemoFiles files = demo_file_paths(uid);
  EXPECT_EQ(files.key_path, tmp.path() / ".DEMO0001.dat");
  EXPECT_EQ(files.log_path, tmp.path() / ".A0A1A2A3A4A5A6A7A8A9AAABACADAEAF.otpl");
  EXPECT_EQ(demo_log_temp_path(uid), tmp.path() / ".tmp.A0A1A2A3A4A5A6A7A8A9AAABACADAEAF.otpl");
}

TEST(DemoDir, CreatedPrivateWithItsMissingAncestors) {
  test::TempDir tmp;
  const fs::path dir = tmp / "a" / "b" / "demo";
  // A missing folder is the value false, not an error.
  ASSERT_EQ(check_demo_dir(dir), false);
  ASSERT_TRUE(prepare_demo_dir(dir));
  EXPECT_EQ(mode_of(tmp / "a"), 0700u);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(check_demo_dir(dir), true);
  // An existing folder is kept as it is.
  ::chmod(dir.c_str(), 0750);
  // 0750 differs from the 0700 of a new folder, so a mode reset by the second call would show.
  ASSERT_TRUE(prepare_demo_dir(dir));
  EXPECT_EQ(mode_of(dir), 0750u);
}

TEST(DemoDir, RefusesALinkAFileAndAForeignFolder) {
  test::TempDir tmp;
  fs::create_directory(tmp / "real");
  fs::create_directory_symlink(tmp / "real", tmp / "link");
  // The unary plus turns both lambdas into the same function pointer type, which the braced list
  // needs to deduce one element type.
  for (auto check : {+[](const fs::path& p) { return check_demo_dir(p).error().text; },
                     +[](const fs::path& p) { return prepare_demo_dir(p).error().text; }}) {
    EXPECT_EQ(check(tmp / "link"), "the local pad folder is a symbolic link; refusing to use it");
  }
  test::write_text(tmp / "file", "x");
  EXPECT_EQ(prepare_demo_dir(tmp / "file").error().text, "the local pad folder is not a folder");

  // This stands after the link and file checks so that they still run for an ordinary user.
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  fs::create_directory(tmp / "theirs");
  ASSERT_EQ(::chown((tmp / "theirs").c_str(), 4242, 4242), 0);
  EXPECT_EQ(check_demo_dir(tmp / "theirs").error().text,
            "the local pad folder belongs to another user (uid 4242); refusing to use it");
}

}  // namespace
}  // namespace qs
