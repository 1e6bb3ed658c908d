// The commands of path expansion and quick zip through the real runner:
// their keys, their replies as JSON text and their failure texts.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "quick/quick_fixture.hpp"
#include "runner_fixture.hpp"
#include "support/invoke_client.hpp"
#include "support/temp_dir.hpp"

namespace qs {
namespace {

namespace fs = std::filesystem;
using test::err_text;
using test::InvokeJson;
using test::ok_text;
using test::quoted;

// Builds a small tree of plain and .orvx files and sends commands about it to a runner, comparing
// replies as text. Every file has its own size, from 1 to 5 bytes, so a wrong entry shows in the
// size as well as the path. The extensions come in both cases to show that matching ignores case.
class QuickCommands : public ::testing::Test {
 protected:
  QuickCommands() {
    test::put_file(dir_ / "t/a.txt", "a");
    test::put_file(dir_ / "t/b.orvx", "bb");
    test::put_file(dir_ / "t/sub/c.TXT", "ccc");
    test::put_file(dir_ / "t/sub/d.ORVX", "dddd");
    // The byte FF is not valid UTF-8, so replies show it as U+FFFD; the expected entries therefore
    // spell the name with EF BF BD, not with the byte on disk.
    test::put_file(dir_ / "t/sub/bad\xFF", "eeeee");
  }
  std::string at(const std::string& rel) const { return (dir_ / rel).string(); }
  std::string entry(const std::string& rel, std::uint64_t size) const {
    return R"({"path":)" + quoted(at(rel)) + R"(,"size":)" + std::to_string(size) + "}";
  }

  // Declared before the runner, so the folder is removed after the runner is gone.
  test::TempDir dir_;
  test::InvokeClient runner_;
};

TEST_F(QuickCommands, ExpandPathToFilesKeys) {
  const std::string a = "[" + entry("t/a.txt", 1) + "]";
  // The path key wins over filePath, and a null path falls back to it. An empty path does not: it
  // is looked up and fails. A folder is walked to its depths, sorted, without its .orvx files.
  struct Case {
    InvokeJson args;
    std::string answer;
  } cases[] = {
      {{{"path", at("t/a.txt")}, {"filePath", at("t/sub/c.TXT")}}, "ok " + a},
      {{{"path", nullptr}, {"filePath", at("t/a.txt")}}, "ok " + a},
      {{{"path", ""}, {"filePath", at("t/a.txt")}}, "err metadata: No such file or directory"},
      {{{"file_path", at("t/a.txt")}}, "err missing parameter: filePath"},
      {InvokeJson::object(), "err missing parameter: filePath"},
      {{{"path", 7}},
       "err invalid args `path` for command `expand_path_to_files`: invalid type: integer `7`, expected a string"},
      {{{"path", at("t")}},
       "ok [" + entry("t/a.txt", 1) + "," + entry("t/sub/bad\xEF\xBF\xBD", 5) + "," + entry("t/sub/c.TXT", 3) + "]"},
  };
  for (const auto& c : cases) {
    auto r = runner_.call("expand_path_to_files", c.args);
    EXPECT_EQ(r.ok ? "ok " + r.ok->dump() : "err " + r.err.value_or(""), c.answer) << c.args.dump();
  }
}

TEST_F(QuickCommands, ExpandPathsToFiles) {
  // The file is named twice, once directly and once through its folder, but listed once; the
  // result is sorted, not in the order asked.
  EXPECT_EQ(ok_text(runner_.call("expand_paths_to_files", {{"paths", {at("t/sub/c.TXT"), at("t/sub")}}})),
            "[" + entry("t/sub/bad\xEF\xBF\xBD", 5) + "," + entry("t/sub/c.TXT", 3) + "]");
  // The reverse filter: a plain file adds nothing even when it is named directly.
  EXPECT_EQ(ok_text(runner_.call("expand_enc_paths_to_files", {{"paths", {at("t"), at("t/a.txt")}}})),
            "[" + entry("t/b.orvx", 2) + "," + entry("t/sub/d.ORVX", 4) + "]");
  // One missing path fails the whole call, and the files found under the other are not returned.
  EXPECT_EQ(err_text(runner_.call("expand_paths_to_files", {{"paths", {at("t"), at("nope")}}})),
            "metadata: No such file or directory");
  EXPECT_EQ(ok_text(runner_.call("expand_enc_paths_to_files", {{"paths", InvokeJson::array()}})), "[]");
  EXPECT_EQ(err_text(runner_.call("expand_paths_to_files")),
            "command expand_paths_to_files missing required key paths");
  EXPECT_EQ(err_text(runner_.call("expand_enc_paths_to_files", {{"paths", at("t")}})),
            "invalid args `paths` for command `expand_enc_paths_to_files`: invalid type: string " + quoted(at("t")) +
                ", expected a sequence");
}

TEST_F(QuickCommands, CreateQuickZipAndDeleteIt) {
  // The name is trimmed and given its extension, so "  pack " becomes pack.zip. With a null
  // destDir the archive lands in t, beside a.txt.
  auto made =
      runner_.call("create_quick_zip",
                   {{"paths", {at("t/a.txt"), at("t/sub/c.TXT")}}, {"destDir", nullptr}, {"zipName", "  pack "}});
  ASSERT_TRUE(made.ok) << made.err.value_or("");
  const std::string zip = at("t/pack.zip");
  EXPECT_EQ(made.ok->dump(), R"({"path":)" + quoted(zip) + R"(,"size":)" + std::to_string(fs::file_size(zip)) + "}");
  // A second program reads the archive, so the check does not rest on the code that wrote it;
  // unzip must be installed.
  EXPECT_EQ(test::run_program({"unzip", "-tq", zip}).status, 0);

  // The out folder does not exist yet and is made by the call. With no name given the archive is
  // called t.zip, after the folder holding the source.
  auto beside = runner_.call("create_quick_zip", {{"paths", {at("t/a.txt")}}, {"destDir", at("out")}});
  ASSERT_TRUE(beside.ok) << beside.err.value_or("");
  EXPECT_EQ((*beside.ok)["path"], at("out/t.zip"));

  EXPECT_EQ(err_text(runner_.call("create_quick_zip", {{"paths", InvokeJson::array()}})),
            "create_quick_zip requires at least one source file");
  EXPECT_EQ(err_text(runner_.call("create_quick_zip", {{"zipName", "x"}})),
            "command create_quick_zip missing required key paths");
  EXPECT_EQ(err_text(runner_.call("create_quick_zip", {{"paths", {at("t/a.txt")}}, {"destDir", 1}})),
            "invalid args `destDir` for command `create_quick_zip`: invalid type: integer `1`, expected a string");

  EXPECT_EQ(ok_text(runner_.call("delete_temp_file", {{"path", zip}})), "null");
  EXPECT_FALSE(fs::exists(zip));
  // Deleting a file that is already gone succeeds too, so a caller may repeat the call.
  EXPECT_EQ(ok_text(runner_.call("delete_temp_file", {{"path", zip}})), "null");
  // This file exists, so it is the extension that is refused.
  EXPECT_EQ(err_text(runner_.call("delete_temp_file", {{"path", at("t/a.txt")}})),
            "delete_temp_file only removes .zip files");
  EXPECT_EQ(err_text(runner_.call("delete_temp_file")), "command delete_temp_file missing required key path");
}

}  // namespace
}  // namespace qs
