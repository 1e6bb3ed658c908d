#pragma once
// The intervals of edit sessions, in one struct so that tests can shrink
// them, and the threads of the sessions: started detached, counted while
// they run.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace qs {

struct EditTimings {
  using ms = std::chrono::milliseconds;
  ms poll{300};        // between two looks of the watcher at the working copy
  ms quiet{900};       // how long a change must rest before it is written back
  ms stable{350};      // the stability check: two looks this far apart agree
  ms read_retry{250};  // between two reads of a working copy that failed
  unsigned read_attempts = 20;
  ms final_sync_limit{30'000};  // how long the final write-back may keep trying
  ms final_sync_line{3'000};    // EDIT_FINAL_SYNC_WAIT at most this often
  ms final_sync_poll{300};      // between two tries of the final write-back
  ms cleanup_pause{500};        // between two removals of the session folder
  ms exit_pause{500};           // from the editor's end to the end of its session
};

// The intervals in force, for the whole process.
EditTimings edit_timings();
void set_edit_timings(const EditTimings& timings);

// Starts fn on a detached thread, counted until it returns; an exception
// that leaves fn is caught there. The system's text when no thread can be made.
std::expected<void, std::string> start_edit_thread(std::function<void()> fn);

// How many session threads are running now.
unsigned edit_threads_running();
// Waits until none runs, at most for the given time; whether none does.
bool wait_for_edit_threads(std::chrono::milliseconds limit);

// Tests: makes every start_edit_thread fail with this text (none: they start).
void set_edit_thread_start_failure(std::optional<std::string> text);

}  // namespace qs
