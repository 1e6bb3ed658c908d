#pragma once
// Handing folders and addresses to the desktop: the file manager shows a
// folder, the default handler opens an address. Both take their text strictly
// as data: it is passed as one argument or one D-Bus string, never through a
// shell.
//
// Two openers share this interface:
//   - GioOpener (opener_gio.hpp): the desktop's file manager and handlers;
//   - RecordingOpener (opener_recording.hpp): keeps every request, for tests.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace qs {

class Opener {
 public:
  virtual ~Opener() = default;
  // Shows an existing folder in the file manager. Never blocks on the file
  // manager itself; failures are reported but the callers may ignore them.
  virtual std::expected<void, std::string> show_folder(const std::filesystem::path& folder) = 0;
  // Opens an address (http, https, mailto, tel...) with its default handler;
  // returns once the handler was started. The error is the system's text.
  virtual std::expected<void, std::string> open_uri(std::string_view uri) = 0;
};

}  // namespace qs
