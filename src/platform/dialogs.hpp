#pragma once
// The native file and folder dialogs.
//
// Two services share this interface:
//   - GtkDialogs (shell/window/gtk_dialogs.hpp): the desktop's own dialogs,
//     shown without blocking the window's main loop;
//   - ScriptedDialogs (dialogs_scripted.hpp): answers given in advance, for tests.
//
// A dialog opens with a title that says what it picks, in the folder of the
// last choice made with the same purpose (else the home folder), over the
// program's window, with no proposed name.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qs {

enum class DialogKind : std::uint8_t {
  // Several files at once.
  OpenFiles,
  // One file.
  OpenFile,
  // One folder.
  PickFolder,
};

// One named file-type filter: files whose name ends in "." and the extension,
// letter case ignored.
struct FileFilter {
  std::string name;
  std::string extension;

  friend bool operator==(const FileFilter&, const FileFilter&) = default;
};

struct DialogRequest {
  DialogKind kind = DialogKind::OpenFile;
  std::optional<FileFilter> filter;
  // The window's title.
  std::string title;
  // Dialogs of one purpose (the picker's command) start where the last of
  // them was answered.
  std::string purpose;

  friend bool operator==(const DialogRequest&, const DialogRequest&) = default;
};

// The chosen paths in the dialog's order; empty when the user cancelled.
using DialogAnswer = std::vector<std::filesystem::path>;
using DialogCallback = std::function<void(DialogAnswer)>;

class DialogService {
 public:
  virtual ~DialogService() = default;
  // Starts one dialog and returns at once, from any thread. `on_answer` is
  // called exactly once, on whatever thread the service answers on, when the
  // dialog closes. Any number of dialogs may be open at the same time.
  virtual void open(const DialogRequest& request, DialogCallback on_answer) = 0;
};

// Where the dialogs of each purpose start: in the folder of the last answer
// (a chosen folder itself, the folder of chosen files) while that still is a
// folder, else in the home folder. Any thread.
class DialogStartFolders {
 public:
  std::filesystem::path start_for(const DialogRequest& request) const;
  void remember(const DialogRequest& request, const DialogAnswer& answer);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::filesystem::path> last_;
};

// The one filter the pickers offer: "Encrypted", *.orvx.
FileFilter encrypted_file_filter();

// Whether a file name passes the filter (its extension, letter case ignored).
bool filter_matches(const FileFilter& filter, std::string_view file_name);

}  // namespace qs
