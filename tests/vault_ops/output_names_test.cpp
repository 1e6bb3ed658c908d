// The names of decrypted files: the sanitiser, the clash names, the check
// that a joined path stays below the destination, and a finished file put
// under the first free name without ever replacing one (unnamed and named
// temporaries alike).
#include "vault_ops/output_names.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "base/fd.hpp"
#include "files/temp_file.hpp"
#include "support/key_files.hpp"
#include "support/temp_dir.hpp"

namespace qs {
namespace {

namespace fs = std::filesystem;
using test::slurp;
using test::spit;

TEST(OutputNames, Sanitiser) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a/b\\c", "a_b_c"},
      {"...", "FALLBACK"},
      {" \t\u3000 ", "FALLBACK"},
      {"  .hidden.  ", "hidden"},
      {std::string("a\0b", 3), "a_b"},
      {"bell\x07\x7f\u0085.txt", "bell___.txt"},
      {"C:stream", "C:stream"},  // one plain component here
      {"\u00e9t\u00e9.txt", "\u00e9t\u00e9.txt"},
  };
  for (const auto& [stored, expected] : cases) EXPECT_EQ(sanitize_output_name(stored, "FALLBACK"), expected) << stored;
}

TEST(OutputNames, ClashNames) {
  const auto names = clash_names("report.pdf");
  ASSERT_EQ(names.size(), 100u);
  EXPECT_EQ(names[0], "report.pdf");
  EXPECT_EQ(names[1], "report (1).pdf");
  EXPECT_EQ(names[99], "report (99).pdf");
  EXPECT_EQ(clash_names("a.tar.gz")[2], "a.tar (2).gz");
  EXPECT_EQ(clash_names("noext")[1], "noext (1)");
  EXPECT_EQ(clash_names(".bashrc")[1], ".bashrc (1)");
  EXPECT_TRUE(std::regex_match(clash_fallback_name("report.pdf"), std::regex("report-[0-9a-f]{8}")));
  EXPECT_NE(clash_fallback_name("x"), clash_fallback_name("x"));
}

TEST(OutputNames, PathsStayBelowTheDestination) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/d/a", true},     {"/d/a/./b", true},      {"/d", false},    {"/d/..", false},
      {"/d/../x", false}, {"/d/a/../../x", false}, {"/dx/a", false}, {"/e/a", false}};
  for (const auto& [path, below] : cases) EXPECT_EQ(stays_below("/d", path), below) << path;
}

// 0 and 1 to 99 are taken: the file goes to the fallback name, and every
// file that stood there keeps its bytes.
TEST(OutputNames, AFinishedFileNeverReplacesOne) {
  test::TempDir dir;
  const fs::path folder = dir.path();
  for (int n = 0; n <= 99; ++n) {
    const std::string name = n == 0 ? "r.txt" : "r (" + std::to_string(n) + ").txt";
    spit(folder / name, std::vector<std::uint8_t>{static_cast<std::uint8_t>(n)});
  }
  fs::create_symlink(folder / "elsewhere", folder / "s.txt");
  const std::vector<std::uint8_t> bytes = {'n', 'e', 'w'};
  for (const bool unnamed : {true, false}) {
    auto tmp = unnamed ? TempFile::create_in(folder, "dec") : TempFile::create(folder / ".tmp.dec-named.part");
    ASSERT_TRUE(tmp);
    ASSERT_EQ(tmp->unnamed(), unnamed);
    ASSERT_TRUE(write_all(tmp->fd(), bytes));
    auto placed =
        place_without_replacing(folder, "r.txt", [&](const fs::path& p) { return tmp->commit_no_replace(p); });
    ASSERT_TRUE(placed) << placed.error().text;
    EXPECT_TRUE(std::regex_match(placed->filename().string(), std::regex("r-[0-9a-f]{8}"))) << *placed;
    EXPECT_EQ(slurp(*placed), bytes);
  }
  for (int n = 0; n <= 99; ++n) {
    const std::string name = n == 0 ? "r.txt" : "r (" + std::to_string(n) + ").txt";
    EXPECT_EQ(slurp(folder / name), std::vector<std::uint8_t>{static_cast<std::uint8_t>(n)}) << name;
  }
  // A dangling link holds its name: the file is not written through it.
  auto tmp = TempFile::create_in(folder, "dec");
  ASSERT_TRUE(tmp);
  auto placed = place_without_replacing(folder, "s.txt", [&](const fs::path& p) { return tmp->commit_no_replace(p); });
  ASSERT_TRUE(placed);
  EXPECT_EQ(placed->filename(), "s (1).txt");
  EXPECT_FALSE(fs::exists(folder / "elsewhere"));
  // Nothing else is left: no temporary of either kind.
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(folder)) files += !e.is_symlink();
  EXPECT_EQ(files, 100u + 2u + 1u);
}

}  // namespace
}  // namespace qs
