#pragma once
// Handing folders, addresses and files to the desktop: the file manager shows
// a folder, the default handler opens an address, the default application
// opens a file for editing. Each takes its text strictly as data: it is passed
// as one argument or one D-Bus string, never through a shell.
//
// Two openers share this interface:
//   - GioOpener (opener_gio.hpp): the desktop's file manager and handlers;
//   - RecordingOpener (opener_recording.hpp): keeps every request, for tests.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace qs {

// An editor's process that a launch handed back, to be waited for. The
// waiter owns it and releases it when the process has ended.
class EditorProcess {
 public:
  virtual ~EditorProcess() = default;
  // Blocks until the process has ended; the number the system gave for the
  // end of the wait (0: it ended normally).
  virtual int wait() = 0;
};

class Opener {
 public:
  virtual ~Opener() = default;
  // Shows an existing folder in the file manager. Never blocks on the file
  // manager itself; failures are reported but the callers may ignore them.
  virtual std::expected<void, std::string> show_folder(const std::filesystem::path& folder) = 0;
  // Opens an address (http, https, mailto, tel...) with its default handler;
  // returns once the handler was started. The error is the system's text.
  virtual std::expected<void, std::string> open_uri(std::string_view uri) = 0;
  // Opens an existing file with the default application of its type; returns
  // once the application was started. The editor's process when the launch
  // gives one whose end is the end of the editing, else null (a launcher
  // that hands the file to an instance already running and exits tells
  // nothing). The error is the system's text.
  virtual std::expected<std::unique_ptr<EditorProcess>, std::string> open_file(const std::filesystem::path& file) = 0;
};

}  // namespace qs
