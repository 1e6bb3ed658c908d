// The scripted dialog service and its script file, where dialogs start, and the one file filter.
#include <gtest/gtest.h>

#include <fstream>

#include "demo_mode/demo_fixture.hpp"
#include "platform/dialogs_scripted.hpp"
#include "support/temp_dir.hpp"

namespace qs {
namespace {

TEST(ScriptedDialogs, AnswersInScriptOrderThenCancelsAndKeepsTheRequests) {
  // The second scripted answer is empty, which is also how a cancel looks, so the second and the
  // fourth request below get equal answers for different reasons.
  ScriptedDialogs dialogs({{"/a", "/b"}, {}});
  // Pushed answers queue behind the scripted ones, so this one goes to the third request.
  dialogs.push({"/c"});
  std::vector<DialogAnswer> answers;
  const DialogRequest files{DialogKind::OpenFiles, encrypted_file_filter(), "Files", "choose_a"};
  const DialogRequest folder{DialogKind::PickFolder, std::nullopt, "Folder", "choose_b"};
  for (const auto& request : {files, folder, folder, files})
    dialogs.open(request, [&](DialogAnswer a) { answers.push_back(std::move(a)); });
  // The answers are compared right after the loop, so each callback must have run by then. The
  // fourth request finds the script used up and gets an empty answer.
  EXPECT_EQ(answers, (std::vector<DialogAnswer>{{"/a", "/b"}, {}, {"/c"}, {}}));
  EXPECT_EQ(dialogs.requests(), (std::vector<DialogRequest>{files, folder, folder, files}));
}

TEST(ScriptedDialogs, TheScriptFileHoldsPathListsOrNull) {
  test::TempDir dir;
  // The temporary stream closes at the end of its statement, so the text is on disk before the
  // script is read back. Each call replaces the previous script.
  auto write = [&](const std::string& text) {
    std::ofstream(dir / "script.json") << text;
    return read_dialog_script(dir / "script.json");
  };
  auto good = write(R"([["/x y", "/z"], null, []])");
  ASSERT_TRUE(good) << good.error();
  // null and an empty list both become an empty answer, a cancel.
  EXPECT_EQ(*good, (std::vector<DialogAnswer>{{"/x y", "/z"}, {}, {}}));
  // In order: the top level is not a list, an entry is a number, a path is a number, an entry is a
  // bare string, and the text doesn't parse.
  for (const char* bad : {"{}", "[1]", "[[1]]", "[\"/a\"]", "not json"}) EXPECT_FALSE(write(bad)) << bad;
  EXPECT_FALSE(read_dialog_script(dir / "missing.json"));
}

// A purpose's dialogs start in the folder of its last answer (a chosen folder
// itself, the folder of chosen files) while that is a folder, else at home.
TEST(DialogStartFolders, EachPurposeStartsWhereItsLastAnswerLay) {
  test::TempDir dir;
  // photos lies inside docs, so falling back to the parent folder would give a different result
  // from falling back to home.
  const auto home = dir / "home", docs = dir / "docs", photos = dir / "docs/photos";
  std::filesystem::create_directories(home);
  std::filesystem::create_directories(photos);
  test::ScopedEnv at_home("HOME", home.string());
  const DialogRequest files{DialogKind::OpenFiles, std::nullopt, "Files", "choose_more_files"};
  const DialogRequest folder{DialogKind::PickFolder, std::nullopt, "Folder", "choose_vault_import_folder"};
  DialogStartFolders start;
  EXPECT_EQ(start.start_for(files), home);
  EXPECT_EQ(start.start_for(folder), home);
  // These files don't exist. What counts is the folder they lie in, which was created along with
  // photos.
  start.remember(files, {docs / "a.txt", docs / "b.txt"});
  start.remember(folder, {photos});
  EXPECT_EQ(start.start_for(files), docs);
  EXPECT_EQ(start.start_for(folder), photos);
  start.remember(folder, {});  // a cancel changes nothing
  EXPECT_EQ(start.start_for(folder), photos);
  std::filesystem::remove(photos);
  // docs still exists here, yet the start is home: the remembered folder is checked when it is
  // asked for, and its parent isn't tried.
  EXPECT_EQ(start.start_for(folder), home) << "a folder that is gone";
}

TEST(FileFilter, TheEncryptedFilterMatchesOrvxInAnyCase) {
  const FileFilter filter = encrypted_file_filter();
  EXPECT_EQ(filter.name, "Encrypted");
  // What counts is the ending after the last dot, whatever its case and however many dots come
  // before it.
  for (const char* yes : {"a.orvx", "A.ORVX", "report.2024.OrVx", "x.tar.orvx"})
    EXPECT_TRUE(filter_matches(filter, yes)) << yes;
  // "orvx" has no dot and "a.orvx.txt" has the ending in the middle, so neither matches.
  for (const char* no : {"orvx", "a.orvx.txt", "a_orvx", "a.orv", "a.orvxx", ""})
    EXPECT_FALSE(filter_matches(filter, no)) << no;
}

}  // namespace
}  // namespace qs
