// The pickers answer null at once and send their choice as their own event;
// open_in_explorer and open_external_url_cmd hand only what they should to
// the desktop.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "bridge/dispatcher.hpp"
#include "commands/system_cmds.hpp"
#include "platform/dialogs_scripted.hpp"
#include "platform/opener_recording.hpp"
#include "support/temp_dir.hpp"

namespace qs {
namespace {

// Keeps each dialog open until the test answers it.
class HeldDialogs final : public DialogService {
 public:
  // Stores the callback and returns without running it, so a picker command ends while its dialog
  // is still unanswered.
  void open(const DialogRequest&, DialogCallback on_answer) override { open_.push_back(std::move(on_answer)); }
  // `index` counts dialogs from 0 in the order they were opened. An answered entry stays in the
  // list, so the indices of the others don't shift; `at` throws when no such dialog was opened.
  void answer(std::size_t index, DialogAnswer answer) { open_.at(index)(std::move(answer)); }

 private:
  std::vector<DialogCallback> open_;
};

// Runs the commands by name through a real dispatcher, with a scripted dialog service and a
// recording opener in place of the desktop.
class SystemCommandsTest : public testing::Test {
 protected:
  // `app_` is built while `platform_` is still without services; the body fills them in
  // afterwards. This works because `app_` sees later changes of `platform_`, which the tests also
  // use to swap or remove the dialog service.
  SystemCommandsTest() : state_(new_app_state()), app_{*state_, events_, platform_} {
    platform_.dialogs = dialogs_;
    platform_.opener = opener_;
    register_system_commands(dispatcher_);
  }

  Answer call(std::string_view name, const Json& args = Json::object()) {
    return dispatcher_.dispatch(name, Payload::json(args), app_);
  }
  // Name and JSON text of the events in sending order, so one comparison covers order, name and
  // shape (`[]` against `null`).
  std::vector<std::pair<std::string, std::string>> events() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : events_.events()) out.emplace_back(e.name, e.payload.dump());
    return out;
  }

  // Members are initialised in this order: `state_`, `events_` and `platform_` must stay above
  // `app_`, which is built from them.
  std::unique_ptr<AppState> state_;
  RecordingEventSink events_;
  PlatformServices platform_;
  App app_;
  Dispatcher dispatcher_;
  // Kept under its concrete type, so a test can script answers and read requests on the same
  // object that `platform_` holds.
  std::shared_ptr<ScriptedDialogs> dialogs_ = std::make_shared<ScriptedDialogs>();
  std::shared_ptr<RecordingOpener> opener_ = std::make_shared<RecordingOpener>();
};

TEST_F(SystemCommandsTest, EachPickerOpensItsDialogAndSendsItsEventInItsShape) {
  struct Expect {
    std::string_view command, event, chosen, cancelled;
    DialogKind kind;
    bool filter;
  } table[] = {
      {"choose_more_files", "files-added", R"(["/a","/b c","/d"])", "[]", DialogKind::OpenFiles, false},
      {"choose_quick_files", "quick-enc-files-added", R"(["/a","/b c","/d"])", "[]", DialogKind::OpenFiles, false},
      {"choose_more_enc_files", "dec-files-added", R"(["/a","/b c","/d"])", "[]", DialogKind::OpenFiles, true},
      {"choose_quick_enc_files", "quick-dec-files-added", R"(["/a","/b c","/d"])", "[]", DialogKind::OpenFiles, true},
      {"choose_encrypted_file", "enc-file-chosen", R"("/a")", "null", DialogKind::OpenFile, true},
      {"choose_folder", "folder-chosen", R"("/a")", "null", DialogKind::PickFolder, false},
      {"choose_enc_folder", "dec-folder-chosen", R"("/a")", "null", DialogKind::PickFolder, false},
      {"choose_destination", "destination-chosen", R"("/a")", "null", DialogKind::PickFolder, false},
      {"choose_quick_folder", "quick-enc-folder-chosen", R"("/a")", "null", DialogKind::PickFolder, false},
      {"choose_vault_folder", "vault-folder-chosen", R"("/a")", "null", DialogKind::PickFolder, false},
      {"choose_quick_enc_folder", "quick-dec-folder-chosen", R"("/a")", "null", DialogKind::PickFolder, false},
      {"choose_vault_import_folder", "vault-folders-added", R"(["/a"])", "[]", DialogKind::PickFolder, false},
      {"choose_delete_export_folder", "delete-export-folder-chosen", R"("/a")", "null", DialogKind::PickFolder, false},
      {"choose_vault_restore_folder", "vault-restore-folder-chosen", R"("/a")", "null", DialogKind::PickFolder, false},
  };
  // A picker added to `kPickers` fails here until it has a row in the table.
  ASSERT_EQ(std::size(table), kPickers.size());
  for (const auto& e : table) {
    const bool many = e.kind == DialogKind::OpenFiles;
    // Two answers per row, used up in order: the first call gets the choice, the second an empty
    // answer, which stands for a cancelled dialog.
    dialogs_->push(many ? DialogAnswer{"/a", "/b c", "/d"} : DialogAnswer{"/a"});
    dialogs_->push({});
    const Answer first = call(e.command), second = call(e.command);
    EXPECT_EQ(first.text, "null") << e.command;
    EXPECT_EQ(second.text, "null") << e.command;
    const auto requests = dialogs_->requests();
    // `back()` is the request of the second call, the cancelled one.
    EXPECT_EQ(requests.back().kind, e.kind) << e.command;
    EXPECT_EQ(requests.back().filter.has_value(), e.filter) << e.command;
  }
  const auto sent = events();
  ASSERT_EQ(sent.size(), 2 * std::size(table));
  for (std::size_t i = 0; i < std::size(table); ++i) {
    // Row i sent events 2i (chosen) and 2i + 1 (cancelled); row 4, `choose_encrypted_file`, has
    // events 8 and 9.
    EXPECT_EQ(sent[2 * i], (std::pair<std::string, std::string>(table[i].event, table[i].chosen)));
    EXPECT_EQ(sent[2 * i + 1], (std::pair<std::string, std::string>(table[i].event, table[i].cancelled)));
  }
  EXPECT_EQ(dialogs_->requests().front().filter, std::nullopt);
  // With two requests per row, index 4 is the first request of row 2, `choose_more_enc_files`.
  EXPECT_EQ(dialogs_->requests()[4].filter, encrypted_file_filter());
}

// Each dialog says what it picks, and remembers where it was answered by its own command.
TEST_F(SystemCommandsTest, EachPickerAsksWithATitleOfItsOwnAndItsCommandAsPurpose) {
  std::set<std::string> titles;
  for (const auto& picker : kPickers) {
    call(picker.command);
    const DialogRequest request = dialogs_->requests().back();
    EXPECT_EQ(request.purpose, picker.command);
    EXPECT_FALSE(request.title.empty()) << picker.command;
    // `insert` gives false in `second` when an earlier picker already used this title.
    EXPECT_TRUE(titles.insert(request.title).second) << picker.command << " shares its title";
  }
  EXPECT_EQ(dialogs_->requests().front().title, "Add files to the vault");
  // One call per picker here, so index 11 is the request of the twelfth entry of `kPickers`.
  EXPECT_EQ(dialogs_->requests()[11].title, "Add a folder to the vault");
}

TEST_F(SystemCommandsTest, TwoOpenPickersAnsweredInTheOtherOrderSendTheirEventsInAnswerOrder) {
  auto held = std::make_shared<HeldDialogs>();
  // Replaces the service after the commands were registered; they look it up when called.
  platform_.dialogs = held;
  EXPECT_EQ(call("choose_folder").text, "null");
  EXPECT_EQ(call("choose_destination").text, "null");
  EXPECT_TRUE(events().empty()) << "a picker waited for its dialog";
  // Index 1 is `choose_destination`, opened second but answered first, so its event comes first.
  held->answer(1, {"/dest"});
  held->answer(0, {});
  EXPECT_EQ(events(), (std::vector<std::pair<std::string, std::string>>{{"destination-chosen", R"("/dest")"},
                                                                        {"folder-chosen", "null"}}));
}

TEST_F(SystemCommandsTest, APathThatIsNotUtf8ArrivesWithReplacementCharacters) {
  // The byte 0xFF can't occur in UTF-8; it arrives as one U+FFFD, the bytes EF BF BD, and the rest
  // of the path is kept.
  dialogs_->push({"/x/\xff.orvx"});
  call("choose_more_enc_files");
  EXPECT_EQ(events().at(0).second, "[\"/x/\xef\xbf\xbd.orvx\"]");
}

TEST_F(SystemCommandsTest, OpenInExplorerShowsOnlyExistingFoldersAndRefusesRelativeText) {
  test::TempDir dir;
  // An apostrophe and typographic quotes in the name must reach the opener unchanged.
  const auto quoted = dir / "it's \xe2\x80\x99quoted\xe2\x80\x99";
  std::filesystem::create_directories(quoted);
  EXPECT_EQ(call("open_in_explorer", {{"target", "  " + dir.path().string() + " \n"}}).text, "null");
  EXPECT_EQ(call("open_in_explorer", {{"target", quoted.string()}}).text, "null");
  // A missing folder, a bare drive and a network share are accepted as absolute, yet answer null
  // without reaching the opener: the list below holds just the first two folders.
  EXPECT_EQ(call("open_in_explorer", {{"target", (dir / "missing").string()}}).text, "null");
  EXPECT_EQ(call("open_in_explorer", {{"target", " D: "}}).text, "null");
  EXPECT_EQ(call("open_in_explorer", {{"target", "\\\\server\\share"}}).text, "null");
  EXPECT_EQ(opener_->folders(), (std::vector<std::filesystem::path>{dir.path(), quoted}));

  // The error quotes the target after trimming, so three spaces show as ''. `C:x` is refused
  // although ` D: ` passes, as it names a path relative to the drive's current folder.
  for (const auto& [target, text] : std::vector<std::pair<std::string, std::string>>{
           {"relative\\folder", "Unsupported folder path on Windows: 'relative\\folder'"},
           {"", "Unsupported folder path on Windows: ''"},
           {"   ", "Unsupported folder path on Windows: ''"},
           {"C:x", "Unsupported folder path on Windows: 'C:x'"}}) {
    const Answer answer = call("open_in_explorer", {{"target", target}});
    EXPECT_FALSE(answer.ok) << target;
    EXPECT_EQ(answer.text, text);
  }
  EXPECT_EQ(call("open_in_explorer").text, "command open_in_explorer missing required key target");

  // Nothing could show the folder: the page is told why.
  opener_->fail_folders("show folder 'x': no file manager answered (...)");
  const Answer refused = call("open_in_explorer", {{"target", dir.path().string()}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.text, "show folder 'x': no file manager answered (...)");
  // The opener is still set to fail, so null here shows that it wasn't asked about a missing
  // folder.
  EXPECT_EQ(call("open_in_explorer", {{"target", (dir / "missing").string()}}).text, "null");
}

TEST_F(SystemCommandsTest, OpenExternalUrlPassesHttpAddressesWholeAndRefusesOtherSchemes) {
  // Outer spaces are trimmed, while the query with its `&` and `%20` is passed on undecoded.
  EXPECT_EQ(call("open_external_url_cmd", {{"url", " https://example.test/a?x=1&y=2&z=%20 "}}).text, "null");
  EXPECT_EQ(call("open_external_url_cmd", {{"url", "http://"}}).text, "null");
  EXPECT_EQ(opener_->uris(), (std::vector<std::string>{"https://example.test/a?x=1&y=2&z=%20", "http://"}));
  for (const char* refused : {"HTTPS://x", "ftp://x", "mailto:x", "file:///C:/", "javascript:alert(1)", ""}) {
    const Answer answer = call("open_external_url_cmd", {{"url", refused}});
    EXPECT_FALSE(answer.ok) << refused;
    EXPECT_EQ(answer.text, "Only http/https URLs are allowed");
  }
  opener_->fail_uris("no handler for https");
  // The opener's error gets a prefix here, whereas `open_in_explorer` returns it as it is.
  EXPECT_EQ(call("open_external_url_cmd", {{"url", "https://x"}}).text, "Failed to open URL: no handler for https");
}

TEST_F(SystemCommandsTest, WithoutADialogServiceEveryPickerAnswersAsCancelled) {
  // With no service the event is still sent, in the picker's own cancelled shape: `[]` for several
  // files, `null` for a single folder.
  platform_.dialogs = nullptr;
  EXPECT_EQ(call("choose_more_files").text, "null");
  EXPECT_EQ(call("choose_folder").text, "null");
  EXPECT_EQ(events(),
            (std::vector<std::pair<std::string, std::string>>{{"files-added", "[]"}, {"folder-chosen", "null"}}));
}

}  // namespace
}  // namespace qs
