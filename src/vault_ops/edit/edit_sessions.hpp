#pragma once
// Edit sessions: a vault file opened in its usual application from a plain
// working copy, every save written back into the vault, the session ended
// by the stop command or by the editor's end.
//
// start_edit_session decrypts the file into a new session folder, registers
// the session, opens the working copy through the desktop's opener and
// starts the session's watcher (and, when the opener hands back the
// editor's process, its waiter), both detached. The watcher looks at the
// working copy every poll interval and writes a change back once it has
// rested for the quiet interval and passed the stability check; a failed
// write-back marks the session `error` and is tried again for as long as the
// session lives. finish_edit_session ends a session: it stops the watcher,
// writes the working copy back one last time (a new version even when
// nothing changed), removes the session folder and the session.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/record_fields.hpp"
#include "state/app.hpp"

namespace qs {

inline constexpr std::string_view kFileObjectIdHexField = "fileObjectIdHex";
inline constexpr std::string_view kReasonManual = "manual";
inline constexpr std::string_view kReasonProcessExit = "process-exit";
inline constexpr unsigned kStopCleanupAttempts = 12;
inline constexpr unsigned kExitCleanupAttempts = 120;

struct EditSessionStarted {
  std::uint64_t vault_id = 0;
  std::string vault_id_hex;
  std::uint64_t file_id = 0;
  std::string file_id_hex;
  std::string session_id;
  std::string original_name;
  std::string working_path;
};

constexpr auto record_description(RecordTag<EditSessionStarted>) {
  return describe_record<EditSessionStarted>(
      "EditSessionStarted", field("vault_id", &EditSessionStarted::vault_id),
      field("vault_id_hex", &EditSessionStarted::vault_id_hex), field("file_id", &EditSessionStarted::file_id),
      field("file_id_hex", &EditSessionStarted::file_id_hex), field("session_id", &EditSessionStarted::session_id),
      field("original_name", &EditSessionStarted::original_name),
      field("working_path", &EditSessionStarted::working_path));
}

struct EditSessionInfo {
  std::string session_id;
  std::uint64_t vault_id = 0;
  std::string vault_id_hex;
  std::uint64_t file_id = 0;
  std::string file_id_hex;
  std::string original_name;
  std::string working_path;
  std::uint64_t created_unix = 0;
  std::optional<std::uint64_t> last_sync_unix;
  std::string status;
  std::optional<std::string> last_error;
};

constexpr auto record_description(RecordTag<EditSessionInfo>) {
  return describe_record<EditSessionInfo>(
      "EditSessionInfo", field("session_id", &EditSessionInfo::session_id),
      field("vault_id", &EditSessionInfo::vault_id), field("vault_id_hex", &EditSessionInfo::vault_id_hex),
      field("file_id", &EditSessionInfo::file_id), field("file_id_hex", &EditSessionInfo::file_id_hex),
      field("original_name", &EditSessionInfo::original_name), field("working_path", &EditSessionInfo::working_path),
      field("created_unix", &EditSessionInfo::created_unix), field("last_sync_unix", &EditSessionInfo::last_sync_unix),
      field("status", &EditSessionInfo::status), field("last_error", &EditSessionInfo::last_error));
}

// "Requires MASTER key dongle.", the second
// factor's and the context's texts, the session folder's, the node's,
// "edit session already exists for this file", the working copy's, "open
// failed: {}", "failed to spawn edit process waiter thread: {}", "failed to
// spawn edit watcher thread: {}". From the registration on, a failed start
// removes its session and its folder; before it, the new folder is removed.
std::expected<EditSessionStarted, std::string> start_edit_session(App& app, std::uint64_t vault_id,
                                                                  std::uint64_t file_id);

// finish_edit_session with the reason "manual" and 12 removal attempts.
std::expected<void, std::string> stop_edit_session(App& app, std::uint64_t vault_id, std::uint64_t file_id);

// Every session, oldest first (a stable sort by created_unix).
std::vector<EditSessionInfo> list_edit_sessions(const AppState& state);

// Ends the session: nothing to do when there is none. While one run ends a
// session, another waits for its outcome and answers with it. "final sync
// failed (session not cleaned): {}" after timings.final_sync_limit without a
// stored version (the session stays, status `error`), "Failed to delete
// working copy folder (file may still be open): {}" when every removal
// attempt failed (the session stays, status `error`, "cleanup failed: {}").
std::expected<void, std::string> finish_edit_session(App& app, std::uint64_t vault_id, std::uint64_t file_id,
                                                     std::string_view reason, unsigned cleanup_attempts);

}  // namespace qs
