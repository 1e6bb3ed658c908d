#pragma once
// Where edit sessions keep their plain working copies: one private root per
// user, a folder per session below it, and the purge of the folders an
// earlier run left behind.
//
//   <root>/<vault id>/<file id>/sess-<unix seconds>-<8 hex>/work-<8 hex>[.<ext>]
//
// Working copies are plaintext, so every folder from the root down is made
// with mode 0700 and checked without following a link to be a real folder
// of this user that neither the group nor others can write; a working copy
// is created exclusively with mode 0600.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.hpp"

namespace qs {

inline constexpr std::string_view kEditSessionsRootVariable = "QUILLSTAVE_EDIT_SESSIONS_ROOT";
inline constexpr std::string_view kSessionFolderPrefix = "sess-";

// The root and the folders above it that belong to it (made private and
// checked), outermost first; the root is the last.
struct EditSessionsRoot {
  std::filesystem::path root;
  std::vector<std::filesystem::path> private_chain;
};

// The root from these values: the override (trimmed; used when it is valid
// UTF-8 and not blank), else <runtime dir>/orvune/edit-sessions when the
// runtime dir is an absolute path, else <tmp>/orvune-<uid>/edit-sessions.
EditSessionsRoot edit_sessions_root_from(std::optional<std::string_view> override_root,
                                         std::optional<std::string_view> runtime_dir, const std::filesystem::path& tmp,
                                         unsigned uid);
// The same from the environment (QUILLSTAVE_EDIT_SESSIONS_ROOT,
// XDG_RUNTIME_DIR, the temporary folder, the effective uid), read on every call.
EditSessionsRoot edit_sessions_root();

// Makes the folder (mode 0700) unless it exists, then checks it: a real
// folder, not a link, owned by this user, not writable by group or others.
// The cause in words, or the system's text.
std::expected<void, std::string> make_private_folder(const std::filesystem::path& folder);

struct SessionFolder {
  std::string session_id;
  std::filesystem::path path;
  // The folder open and locked (flock) for the session's life: the purge of
  // another instance of the program passes over a folder that is held. The
  // lock goes with the last copy of this handle.
  std::shared_ptr<const UniqueFd> hold;
};

// The root ("create edit-sessions root '{}': {}"), then the vault, file and
// new session folders ("create edit session dir '{}': {}"); the session
// folder is always a new one.
std::expected<SessionFolder, std::string> create_session_dir(std::uint64_t vault_id, std::uint64_t file_id);

// "work-<8 hex>", then "." and the stored name's extension when it has one:
// the text after the last dot of the name (its separators made "_"), as a
// file name's extension goes ("a.b.TXT" -> "TXT"; ".bashrc", "notes" and
// "a." none), trimmed of white space; none when that is empty or holds a NUL.
std::optional<std::string> working_name_extension(std::string_view original_name);
std::string working_file_name(std::string_view original_name);

// Removes every third-level folder of the root named "sess-..." with all it
// holds (but for one a running session holds locked, in this or another
// instance of the program), then the second- and first-level folders that are left empty, then
// the root when it is empty. Files at any level and other folders stay; a
// link is never followed (one in place of a folder is left alone); a root
// that is missing or not private to this user is left untouched. Nothing is
// reported.
void purge_stale_edit_sessions();

}  // namespace qs
