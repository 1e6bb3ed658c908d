#pragma once
// The desktop's opener, through GIO.
//
// A folder is shown by the first of these that works:
//   1. the file manager's D-Bus interface, org.freedesktop.FileManager1
//      ShowFolders, with the folder's file URI;
//   2. the default application for folders (GIO), with the folder's URI;
//   3. `xdg-open` with the folder's path as its one argument, waited for a
//      few seconds: its failure (no method to open a folder) fails the
//      call, as does the failure of all three; one still running then is
//      taken as showing the folder.
// An address goes to its default handler (g_app_info_launch_default_for_uri).
// A file goes to the default application of its type the same way, with its
// file URI, else to `xdg-open` with its path as the one argument, not waited
// for, so a file's launch gives no editor process. Programs are started
// without a shell, with no standard output, and reaped.

#include <chrono>
#include <string>

#include "platform/opener.hpp"

namespace qs {

class GioOpener final : public Opener {
 public:
  // How long the file manager may take to answer the D-Bus call.
  explicit GioOpener(std::chrono::milliseconds dbus_timeout = std::chrono::milliseconds(3000))
      : dbus_timeout_(dbus_timeout) {}

  std::expected<void, std::string> show_folder(const std::filesystem::path& folder) override;
  std::expected<void, std::string> open_uri(std::string_view uri) override;
  std::expected<std::unique_ptr<EditorProcess>, std::string> open_file(const std::filesystem::path& file) override;

 private:
  std::chrono::milliseconds dbus_timeout_;
};

// The file URI of an absolute path ("/a b" -> "file:///a%20b"); empty when
// the path can't be written as one.
std::string file_uri_of(const std::filesystem::path& path);

}  // namespace qs
