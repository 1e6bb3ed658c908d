/*
 * Checks the path helpers. Most cases are text tables that touch no file, so Windows forms are
 * tested on any host; remove_dir_if_empty works on a real temporary tree instead.
 */
#include "base/paths.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string_view>
#include <utility>

#include "support/temp_dir.hpp"

namespace qs {
namespace {

TEST(Paths, LongPathWindowsForms) {
  const std::pair<const char*, const char*> cases[] = {
      {R"(C:\Data\a.txt)", R"(\\?\C:\Data\a.txt)"},
      {R"(C:/Data/a.txt)", R"(\\?\C:/Data/a.txt)"},
      {R"(\\srv\share\a)", R"(\\?\UNC\srv\share\a)"},
      {R"(\\\\srv\share)", R"(\\?\UNC\srv\share)"},
      {R"(\\\srv\share)", R"(\\?\UNC\\srv\share)"},
      {R"(\\.\COM1)", R"(\\?\UNC\.\COM1)"},
      {R"(//srv/x)", R"(\\?\//srv/x)"},
      {R"(\\?\C:\x)", R"(\\?\C:\x)"},
      {R"(\\?\UNC\srv\x)", R"(\\?\UNC\srv\x)"},
      {R"(C:x)", R"(C:x)"},
      {R"(\x)", R"(\x)"},
      {R"(x\y)", R"(x\y)"},
      {"", ""},
  };
  for (auto [in, out] : cases) EXPECT_EQ(to_long_path_windows(in), out) << in;
}

TEST(Paths, LongPathOnLinuxIsUnchanged) {
  EXPECT_EQ(to_long_path("/media/usb/.USBKEY01.dat"), fs::path("/media/usb/.USBKEY01.dat"));
  EXPECT_EQ(to_long_path("rel/x"), fs::path("rel/x"));
}

TEST(Paths, IsAbsolutePath) {
  // Blanks around the path are ignored. "C:" alone counts as absolute but "C:x" does not, and one
  // leading slash is enough where one leading backslash is not.
  const std::pair<const char*, bool> cases[] = {
      {"C:", true},      {"c:\\", true},    {"Z:/x", true},        {"\\\\srv", true}, {"//srv", true},
      {" C:\\x ", true}, {"/home/u", true}, {"  /media/k ", true}, {"C:x", false},    {"\\x", false},
      {"\\/x", false},   {"C", false},      {"   ", false},        {"", false},       {"rel/x", false},
  };
  for (auto [in, want] : cases) EXPECT_EQ(is_absolute_path(in), want) << "'" << in << "'";
}

// A component must match as a whole, ignoring case and blanks around it, so "orvune-old" is
// outside. After "vault-" exactly 16 hex digits are needed.
TEST(Paths, InsideVaultTree) {
  const std::pair<const char*, bool> cases[] = {
      {R"(D:\Store\ORVUNE\x)", true},
      {"E:/backup/.SYS", true},
      {R"(D:\a\ orvune \b)", true},
      {R"(D:\copies\vault-00000000000000A1)", true},
      {R"(D:\copies\Vault-00000000000000a1\data)", true},
      {"/home/u/orvune/vault-0000000000000001", true},
      {R"(D:\orvune-old)", false},
      {R"(D:\sys)", false},
      {R"(D:\vault-123)", false},
      {R"(D:\vault-000000000000001)", false},    // 15 digits
      {R"(D:\vault-00000000000000001)", false},  // 17 digits
      {R"(D:\vault-00000000000000g1)", false},
      {"", false},
  };
  for (auto [in, want] : cases) EXPECT_EQ(path_inside_vault_tree(in), want) << in;
}

TEST(Paths, LastComponent) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a/b/c", "c"}, {"a/b/", "b"}, {"name", "name"}, {"/top", "top"}, {"/", ""}, {"", ""}, {"a//", "a"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(last_component(in), want) << in;
}

TEST(Paths, RemoveDirIfEmpty) {
  test::TempDir t;
  fs::create_directories(t / "empty");
  fs::create_directories(t / "nested/sub");
  fs::create_directories(t / "hidden");
  std::ofstream(t / "hidden/.x") << "x";
  std::ofstream(t / "file") << "x";

  remove_dir_if_empty(t / "missing");
  remove_dir_if_empty(t / "file");
  remove_dir_if_empty(t / "hidden");
  // The only content is an empty directory, yet that is enough to keep the parent: the removal
  // does not descend.
  remove_dir_if_empty(t / "nested");
  remove_dir_if_empty(t / "empty");

  EXPECT_TRUE(fs::exists(t / "file"));
  EXPECT_TRUE(fs::exists(t / "hidden/.x"));
  EXPECT_TRUE(fs::exists(t / "nested/sub"));
  EXPECT_FALSE(fs::exists(t / "empty"));
}

}  // namespace
}  // namespace qs
