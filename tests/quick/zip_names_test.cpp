// The names of quick zips: the archive, its clash forms, and the entries.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "quick/zip_names.hpp"

namespace qs {
namespace {

// With no zip name, or one that is blank once trimmed, the archive is named after the folder that
// holds the sources. The timestamp comes in only when the sources lie in different folders,
// compared by case; one folder without a usable name gives plain "quick-encrypt.zip".
TEST(QuickZipName, FromZipNameOrTheSourcesFolder) {
  struct Case {
    std::optional<std::string> zip_name;
    std::vector<std::string> sources;
    // A given name has both kinds of slash turned into "_" and gains ".zip" unless it ends so in
    // either case: "../x" becomes ".._x.zip", and ".." becomes "...zip".
    std::string name;
  } cases[] = {
      {std::nullopt, {"/home/u/Work/a.txt", "/home/u/Work/b.txt"}, "Work.zip"},
      {std::nullopt, {"/home/u/Work/a.txt", "/home/u//Work/b.txt"}, "Work.zip"},
      {std::nullopt, {"/home/u/A/a.txt", "/home/u/B/b.txt"}, "quick-encrypt-1700000000.zip"},
      {std::nullopt, {"/home/u/Docs/a.txt", "/home/u/docs/b.txt"}, "quick-encrypt-1700000000.zip"},
      {std::nullopt, {"/a.txt"}, "quick-encrypt.zip"},
      {std::nullopt, {"a.txt"}, "quick-encrypt.zip"},
      {std::nullopt, {"./a.txt"}, "quick-encrypt.zip"},
      {std::nullopt, {"/x/bad\xFF/a.txt"}, "quick-encrypt.zip"},
      {std::nullopt, {"/x/Pack.ZIP/a.txt"}, "Pack.ZIP"},
      {"Report", {"/x/a"}, "Report.zip"},
      {"  Report \t", {"/x/a"}, "Report.zip"},
      {"Report.ZIP", {"/x/a"}, "Report.ZIP"},
      {"backup.zip.zip", {"/x/a"}, "backup.zip.zip"},
      {"   ", {"/x/Work/a"}, "Work.zip"},
      {"", {"/x/Work/a"}, "Work.zip"},
      {"../x", {"/x/a"}, ".._x.zip"},
      {"/etc/passwd", {"/x/a"}, "_etc_passwd.zip"},
      {"..\\..\\y", {"/x/a"}, ".._.._y.zip"},
      {"..", {"/x/a"}, "...zip"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(quick_zip_name(c.zip_name, c.sources, 1700000000), c.name) << c.zip_name.value_or("(none)");
}

TEST(QuickZipName, ClashForms) {
  EXPECT_EQ(quick_zip_clash_name("Work.zip", 2), "Work (2).zip");
  EXPECT_EQ(quick_zip_clash_name("Work.zip", 3), "Work (3).zip");
  // Only a lower-case ".zip" is cut before the counter goes in, and it is cut repeatedly:
  // "Report.ZIP" stays whole, while "backup.zip.zip" shrinks to "backup".
  EXPECT_EQ(quick_zip_clash_name("Report.ZIP", 2), "Report.ZIP (2).zip");
  EXPECT_EQ(quick_zip_clash_name("backup.zip.zip", 2), "backup (2).zip");
  EXPECT_EQ(quick_zip_clash_name(".zip", 12), " (12).zip");
}

TEST(EntryNames, OwnNamesThenCounters) {
  // One object takes all the steps, so their order matters: each result depends on the names
  // handed out before it.
  EntryNames names;
  // The counter goes before the last dot, even a leading one, so ".profile" repeats as "
  // (2).profile". The second step already used "notes (2).txt", so a source of that name gets a
  // counter of its own.
  const std::vector<std::pair<std::string, std::string>> steps = {
      {"/a/notes.txt", "notes.txt"},
      {"/b/notes.txt", "notes (2).txt"},
      {"/a/README", "README"},
      {"/b/README", "README (2)"},
      {"/c/README", "README (3)"},
      {"/a/Notes.txt", "Notes.txt"},
      {"/a/.profile", ".profile"},
      {"/b/.profile", " (2).profile"},
      {"/a/end.", "end."},
      {"/b/end.", "end (2)."},
      {"/a/bad\xFF", "file"},
      {"/b/bad\xFE", "file (2)"},
      {"/c/notes (2).txt", "notes (2) (2).txt"},
      {"/d/notes.txt", "notes (3).txt"},
  };
  for (const auto& [source, name] : steps) EXPECT_EQ(names.take(source), name) << source;
}

}  // namespace
}  // namespace qs
