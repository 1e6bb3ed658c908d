#pragma once
// One open edit session: a vault file opened from a plain working copy.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/fd.hpp"

namespace qs {

// Stored as one byte; the page sees the text.
enum class EditSessionStatus : std::uint8_t {
  Preparing = 0,  // registered, working copy not yet written
  Opened = 1,     // working copy written, no write-back running, the last one (if any) succeeded
  Syncing = 2,    // the watcher is writing the working copy back
  Error = 3,      // the last write-back or the end of the session failed: see last_error
  Closing = 4,    // the end of the session has begun
};

constexpr std::string_view edit_session_status_text(EditSessionStatus s) {
  switch (s) {
    case EditSessionStatus::Preparing:
      return "preparing";
    case EditSessionStatus::Opened:
      return "opened";
    case EditSessionStatus::Syncing:
      return "syncing";
    case EditSessionStatus::Error:
      return "error";
    case EditSessionStatus::Closing:
      return "closing";
  }
  return "error";
}

// The one run that is ending a session (the stop command or the editor's
// end). A second caller waits for its outcome instead of ending it again.
struct EditFinishClaim {
  std::mutex mutex;
  std::condition_variable decided;
  std::optional<std::expected<void, std::string>> outcome;
};

struct EditSession {
  std::string session_id;
  std::uint64_t vault_id = 0;
  std::uint64_t file_id = 0;
  std::string original_name;
  std::filesystem::path session_dir;
  std::filesystem::path working_path;
  std::uint64_t created_unix = 0;
  std::optional<std::uint64_t> last_sync_unix;
  EditSessionStatus status = EditSessionStatus::Preparing;
  std::optional<std::string> last_error;
  // Set once to ask the watcher thread to end; the record and the watcher
  // thread share this one flag, so copies of the record share it too.
  std::shared_ptr<std::atomic<bool>> stop_requested = std::make_shared<std::atomic<bool>>(false);
  // Set while a run of finish_edit_session is ending the session.
  std::shared_ptr<EditFinishClaim> finishing;
  // Keeps the session folder locked while the session lives (its descriptor,
  // shared by the record's copies), so the start-up purge of another instance
  // of the program leaves it alone.
  std::shared_ptr<const UniqueFd> folder_hold;
};

}  // namespace qs
