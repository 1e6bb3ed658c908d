#pragma once
// Path and text helpers shared by the whole system.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qs {

namespace fs = std::filesystem;

// The extended-length ("\\?\") form of a Windows path, as text. Pure; used by
// to_long_path on Windows and kept here so its rules are tested everywhere.
std::string to_long_path_windows(std::string_view path);

// The form of a path handed to file-system calls. On Linux there is no length
// limit to escape: the path itself comes back, with no copy made (so bind
// the result to a reference only when the argument outlives it).
inline const fs::path& to_long_path(const fs::path& path) { return path; }

// Lenient test for an absolute folder text from the page: the Windows forms
// (drive letter and colon, alone or with a separator; two leading separators)
// and, on Linux, a text that begins with "/" after trimming.
bool is_absolute_path(std::string_view text);

// True when a component of the path is "orvune", ".sys" or a vault folder name
// ("vault-" and 16 hex digits), letter case ignored; "\" and "/" both separate.
bool path_inside_vault_tree(std::string_view text);

// The text with every "/" and every "\" replaced by "_", so that a stored name
// can stand as one path component. Every other byte stays as it is.
std::string replace_path_separators(std::string_view text);

// The last component of a path text, trailing "/" ignored; "" for "/" or "".
std::string_view last_component(std::string_view path);

// Removes the folder when it is empty; every failure is ignored.
void remove_dir_if_empty(const fs::path& dir);

// The path as text for messages and replies (invalid UTF-8 becomes U+FFFD).
std::string path_display(const fs::path& path);

// This program's folder of the user's data: $XDG_DATA_HOME/quillstave when
// that is absolute, else $HOME/.local/share/quillstave; nothing without HOME.
std::optional<fs::path> user_data_folder();

}  // namespace qs
