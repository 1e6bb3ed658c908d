#pragma once
// Where the local pad lives: the folder rule, the names of its files, and the
// checks and file operations every local-pad file goes through.
//
// The folder is private to the user: it is created with mode 0700 and refused
// when it is a symbolic link, not a folder, or owned by another user. Its files
// are opened without following links, and written through files/temp_file.hpp
// (temporaries created exclusively with mode 0600, flushed, renamed in).

#include <filesystem>
#include <string>
#include <string_view>

#include "base/fd.hpp"
#include "base/hex.hpp"
#include "base/io_error.hpp"

namespace qs {

inline constexpr std::string_view kDemoRootVariable = "QUILLSTAVE_DEMO_ROOT";
inline constexpr std::string_view kDemoConfigFile = "demo.json";
inline constexpr std::string_view kDemoConfigTemp = "demo.json.tmp";
// Always this name, whatever the configured key name.
inline constexpr std::string_view kDemoKeyFile = ".DEMO0001.dat";

// The folder of the local pad, the first that applies:
//   1. QUILLSTAVE_DEMO_ROOT, trimmed, when set, valid UTF-8 and not blank;
//   2. $LOCALAPPDATA/quillstave/demo, then 3. $PROGRAMDATA/quillstave/demo,
//      when the variable is set to valid UTF-8 (its value is not trimmed);
//   4. $XDG_DATA_HOME/quillstave/demo when set and not empty, else
//      $HOME/.local/share/quillstave/demo when HOME is set and not empty;
//   5. the system's temporary folder, joined with quillstave/demo.
std::filesystem::path demo_root();

struct DemoFiles {
  std::filesystem::path key_path;  // .DEMO0001.dat
  std::filesystem::path log_path;  // "." + upper-case uid hex + ".otpl"
};
DemoFiles demo_file_paths(const KeyUid& key_uid);

// ".tmp." + upper-case uid hex + ".otpl" in the demo root: the log being created.
std::filesystem::path demo_log_temp_path(const KeyUid& key_uid);

// Checks an existing local pad folder without following a link: true when it
// is a real folder of this user, false when it is absent (ENOENT), and an
// error (the cause alone, for the caller's step) otherwise.
IoResult<bool> check_demo_dir(const std::filesystem::path& dir);

// Creates the folder and its missing ancestors with mode 0700, then checks it
// as check_demo_dir does. The error is the cause alone.
IoResult<void> prepare_demo_dir(const std::filesystem::path& dir);

// Whether a file exists, judged by its own metadata (a link is not followed):
// false only for ENOENT, every other failure is returned.
IoResult<bool> file_exists_nofollow(const std::filesystem::path& path);

// One line on standard error.
void demo_diag(std::string_view line);

}  // namespace qs
