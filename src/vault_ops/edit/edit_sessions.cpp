/*
 * Carries one file's edit session from decryption to removal, with its entry in
 * app.state.edit_sessions as the state the threads share. Starting runs on the caller's thread and
 * leaves a detached watcher, plus a waiter when the opener returned a process. The manual stop and
 * the waiter both end in finish_edit_session, where a claim lets one run do the work of
 * end_session while others take over its result. The stop flag is held by shared pointer, so
 * raising it through a copy of the session reaches the watcher. Periodic and final write-backs
 * both hand an open descriptor to sync_working_copy.
 */
#include "vault_ops/edit/edit_sessions.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/fail.hpp"
#include "base/io_error.hpp"
#include "base/paths.hpp"
#include "files/remove_tree.hpp"
#include "platform/opener.hpp"
#include "vault/catalogue/vdir_file.hpp"
#include "vault/objects/store_layout.hpp"
#include "vault_ops/edit/edit_folders.hpp"
#include "vault_ops/edit/edit_log.hpp"
#include "vault_ops/edit/edit_registry.hpp"
#include "vault_ops/edit/edit_sync.hpp"
#include "vault_ops/edit/edit_threads.hpp"
#include "vault_ops/edit/edit_working_copy.hpp"
#include "vault_ops/object_id_text.hpp"

namespace qs {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

// The result is dropped because the callers already have an earlier error to return.
void remove_session_folder(const fs::path& folder) { (void)remove_tree_nofollow(folder); }

// One write-back of the working copy as it is now.
std::expected<std::uint64_t, std::string> write_back(App& app, std::uint64_t vault_id, std::uint64_t file_id,
                                                     const fs::path& working, const std::atomic<bool>& stop,
                                                     const EditTimings& timings) {
  // `copy` owns the descriptor and has to live until the sync returns, which gets only the raw
  // number. A raised stop ends the read with the error "stopped"; once the sync has begun, the
  // flag is no longer looked at.
  auto copy = read_working_copy(working, stop, timings);
  if (!copy) return fail(std::move(copy.error()));
  return sync_working_copy(app.state, *app.platform.secrets, vault_id, file_id, working, copy->fd.get(), copy->size);
}

// `last` is the working copy's signature as it was written, taken before the
// editor could open it, so a save made before this thread runs still counts.
void edit_watch_thread(App& app, std::uint64_t vault_id, std::uint64_t file_id, const fs::path& working,
                       std::shared_ptr<std::atomic<bool>> stop, std::optional<FileSignature> last) {
  // Taken once, so intervals set later do not reach a watcher that is already running.
  const EditTimings timings = edit_timings();
  Guarded<EditSessions>& sessions = app.state.edit_sessions;
  edit_log_line::watch_start(vault_id, file_id, working);
  bool pending = false;               // a change not yet written back
  Clock::time_point pending_since{};  // its latest moment
  for (bool first = true;; first = false) {
    // The first look comes at once. The sleep sits at the top so that every `continue` below still
    // waits one poll interval.
    if (!first) std::this_thread::sleep_for(timings.poll);
    if (stop->load()) {
      edit_log_line::watch_stop(vault_id, file_id);
      return;
    }
    if (!get_edit_session(sessions, vault_id, file_id)) {
      edit_log_line::watch_exit(vault_id, file_id);
      return;
    }
    const std::optional<FileSignature> sig = file_signature(working);
    // A missing working copy counts as a change, since an editor may save by replacing the file.
    // `last` stays as it is; if the file comes back with the same signature, the pending mark
    // still leads to a write-back. While it is missing, the stability check below fails and
    // nothing is written.
    if (!sig) {
      if (!pending) {
        edit_log_line::watch_pending(vault_id, file_id, true);
        pending = true;
        pending_since = Clock::now();
      }
    } else if (!last || *last != *sig) {
      // Each new signature restarts the quiet interval. With the defaults, a save first seen at 0
      // ms is passed over at the looks near 300 and 600 ms, reaches the stability check at about
      // 900 ms and is read about 350 ms later.
      last = sig;
      if (!pending) edit_log_line::watch_pending(vault_id, file_id, false);
      pending = true;
      pending_since = Clock::now();
    } else if (!pending) {
      // Same signature and nothing owed. With a change pending, the same signature means the file
      // is at rest, and the checks below go on.
      continue;
    }
    if (Clock::now() - pending_since < timings.quiet) continue;
    if (!wait_stable_signature(working, *stop, timings)) {
      // Still changing, gone or stopping: the change stays pending and has to rest for a whole
      // quiet interval again.
      pending_since = Clock::now();
      continue;
    }
    edit_log_line::watch_sync_try(vault_id, file_id);
    // Once a stop was asked for, the statuses are the finishing run's.
    if (!stop->load())
      update_edit_session_status(sessions, vault_id, file_id, EditSessionStatus::Syncing, std::nullopt, std::nullopt);
    // The signature of what is written back: a save made while it is read
    // differs from it and counts as a new change.
    const std::optional<FileSignature> synced_sig = file_signature(working);
    auto ts = write_back(app, vault_id, file_id, working, *stop, timings);
    if (!ts) {
      edit_log_line::watch_sync_err(vault_id, file_id, ts.error());
      if (!stop->load())
        update_edit_session_status(sessions, vault_id, file_id, EditSessionStatus::Error, std::nullopt, ts.error());
      // `pending` stays true, so the write-back is tried again after another quiet interval even
      // without a new save.
      pending_since = Clock::now();
      continue;
    }
    edit_log_line::watch_sync_ok(vault_id, file_id, *ts);
    if (!stop->load())
      update_edit_session_status(sessions, vault_id, file_id, EditSessionStatus::Opened, *ts, std::nullopt);
    // Example: the signature is A before the read and a save makes it B meanwhile. `last` becomes
    // A, so the next look sees B as a change; taking the signature here instead would record B as
    // already stored.
    last = synced_sig;
    pending = false;
  }
}

// Turns the editor's end into the session's end. It blocks in wait() for as long as the editor
// runs; the exit result is only logged and does not decide whether the session is finished.
void edit_process_wait_thread(App& app, std::uint64_t vault_id, std::uint64_t file_id,
                              std::shared_ptr<EditorProcess> process) {
  edit_log_line::proc_wait_start(vault_id, file_id);
  const int result = process->wait();
  edit_log_line::proc_wait_end(vault_id, file_id, result);
  process.reset();
  // Saves that land within this pause (500 ms by default) are still part of the final write-back.
  std::this_thread::sleep_for(edit_timings().exit_pause);
  // 120 attempts with the default 500 ms between them give the folder about 59.5 s (119 pauses) to
  // become removable. If the session was already ended by hand, there is nothing left to do and
  // that counts as success.
  auto finished = finish_edit_session(app, vault_id, file_id, kReasonProcessExit, kExitCleanupAttempts);
  if (finished)
    edit_log_line::auto_cleanup_ok(vault_id, file_id);
  else
    edit_log_line::auto_cleanup_err(vault_id, file_id, finished.error());
}

// Steps 2 to 10 of the end of a session, by the run that holds its claim.
std::expected<void, std::string> end_session(App& app, const EditSession& session, std::string_view reason,
                                             unsigned cleanup_attempts) {
  const EditTimings timings = edit_timings();
  Guarded<EditSessions>& sessions = app.state.edit_sessions;
  const std::uint64_t vault_id = session.vault_id;
  const std::uint64_t file_id = session.file_id;
  edit_log_line::stop_request(vault_id, file_id, reason, session.working_path);
  // Raised ahead of the Closing status because the watcher tests this flag before it posts one. In
  // the other order the watcher would be free to put Syncing or Opened over Closing.
  session.stop_requested->store(true);
  update_edit_session_status(sessions, vault_id, file_id, EditSessionStatus::Closing, std::nullopt, std::nullopt);
  edit_log_line::final_sync_start(vault_id, file_id, reason);

  // The final write-back gives up only at its time limit, never on a stop.
  const std::atomic<bool> never{false};
  const auto started = Clock::now();
  auto last_line = started;
  std::optional<std::string> last_err;
  std::uint64_t ts = 0;
  for (;;) {
    // The limit is looked at only between tries: one that starts at 29.9 s of 30 s may run past it
    // and still count. The fallback text appears only when no try was made at all, since each
    // failed try sets last_err.
    if (Clock::now() - started >= timings.final_sync_limit) {
      const std::string msg = fmt::format("final sync failed (session not cleaned): {}",
                                          last_err.value_or("timeout waiting for stable save"));
      edit_log_line::final_sync_err(vault_id, file_id, msg);
      update_edit_session_status(sessions, vault_id, file_id, EditSessionStatus::Error, std::nullopt, msg);
      // Returns before the removal below, as the folder may hold the only copy of the last edits.
      return fail(msg);
    }
    // Whichever of the three steps fails (stability, read or sync), its text is kept and the whole
    // try starts over, so the next one opens the file afresh.
    if (wait_stable_signature(session.working_path, never, timings)) {
      auto copy = read_working_copy(session.working_path, never, timings);
      if (!copy) {
        last_err = "read failed: " + copy.error();
      } else {
        auto synced = sync_working_copy(app.state, *app.platform.secrets, vault_id, file_id, session.working_path,
                                        copy->fd.get(), copy->size);
        if (synced) {
          ts = *synced;
          break;
        }
        last_err = "sync failed: " + synced.error();
      }
    } else {
      last_err = "working copy not stable yet";
    }
    // Tries may come every 300 ms or so; this keeps their log lines at least final_sync_line
    // apart.
    if (Clock::now() - last_line >= timings.final_sync_line) {
      const auto elapsed = duration_cast<milliseconds>(Clock::now() - started).count();
      edit_log_line::final_sync_wait(vault_id, file_id, static_cast<std::uint64_t>(elapsed), last_err.value_or(""));
      last_line = Clock::now();
    }
    std::this_thread::sleep_for(timings.final_sync_poll);
  }
  edit_log_line::final_sync_ok(vault_id, file_id, ts);
  update_edit_session_status(sessions, vault_id, file_id, EditSessionStatus::Closing, ts, std::nullopt);

  // 0 is raised to 1, so the removal is tried at least once.
  const unsigned attempts = std::max(1u, cleanup_attempts);
  std::string failure;
  bool removed = false;
  for (unsigned k = 1; k <= attempts && !removed; ++k) {
    auto gone = remove_tree_nofollow(session.session_dir);
    // ENOENT counts as success: a folder that is already gone needs no further attempt.
    if (gone || gone.error() == ENOENT) {
      removed = true;
      break;
    }
    failure = errno_text(gone.error());
    if (k == 1) edit_log_line::cleanup_err(k, attempts, session.session_dir, failure);
    if (k < attempts) std::this_thread::sleep_for(timings.cleanup_pause);
  }
  // The entry is removed only after the folder, so a plaintext copy that could not be deleted
  // stays visible in the session list.
  if (!removed) {
    update_edit_session_status(sessions, vault_id, file_id, EditSessionStatus::Error, std::nullopt,
                               "cleanup failed: " + failure);
    return fail("Failed to delete working copy folder (file may still be open): " + failure);
  }
  (void)remove_edit_session(sessions, vault_id, file_id);
  edit_log_line::session_cleaned(vault_id, file_id, reason);
  return {};
}

// The values are given by position, so their order has to follow the members of EditSessionInfo.
// Several neighbours are strings, and swapping two of them would still compile.
EditSessionInfo info_of(const EditSession& s) {
  return EditSessionInfo{s.session_id,
                         s.vault_id,
                         object_id_hex(s.vault_id),
                         s.file_id,
                         object_id_hex(s.file_id),
                         s.original_name,
                         path_display(s.working_path),
                         s.created_unix,
                         s.last_sync_unix,
                         std::string(edit_session_status_text(s.status)),
                         s.last_error};
}

}  // namespace

std::expected<EditSessionStarted, std::string> start_edit_session(App& app, std::uint64_t vault_id,
                                                                  std::uint64_t file_id) {
  edit_log_line::session_start(vault_id, file_id);

  // Comes before anything is created on disk, so a missing MASTER drive or a locked vault leaves
  // nothing to undo.
  auto ctx = open_edit_context(app.state, *app.platform.secrets, vault_id, kStartNoMaster);
  if (!ctx) return fail(std::move(ctx.error()));
  auto folder = create_session_dir(vault_id, file_id);
  if (!folder) return fail(std::move(folder.error()));
  auto node = read_edit_file_node(*ctx, file_id);
  if (!node) {
    remove_session_folder(folder->path);
    return fail(std::move(node.error()));
  }

  EditSession session;
  session.session_id = folder->session_id;
  session.vault_id = vault_id;
  session.file_id = file_id;
  session.original_name = node->name;
  session.session_dir = folder->path;
  session.folder_hold = folder->hold;
  session.working_path = folder->path / working_file_name(node->name);
  session.created_unix = unix_now();
  const fs::path working = session.working_path;
  const auto stop = session.stop_requested;
  Guarded<EditSessions>& sessions = app.state.edit_sessions;
  // Registering before the decryption refuses a second session for the same file before any
  // plaintext is written. On refusal only the new folder goes: the entry in the registry may be
  // the other session's, so `abandon`, which removes it, must not be used here.
  if (auto registered = register_edit_session(sessions, session); !registered) {
    remove_session_folder(folder->path);
    return fail(std::move(registered.error()));
  }
  // From here a failure takes the session and its folder away again.
  auto abandon = [&](std::string text) {
    (void)remove_edit_session(sessions, vault_id, file_id);
    remove_session_folder(folder->path);
    return fail(std::move(text));
  };

  if (auto written = decrypt_blob_to_working_copy(*ctx, *node, working); !written)
    return abandon(std::move(written.error()));
  update_edit_session_status(sessions, vault_id, file_id, EditSessionStatus::Opened, std::nullopt, std::nullopt);
  edit_log_line::session_decrypted(vault_id, file_id, working);
  // Has to precede the opener. Taken after it, a fast first save would become the starting
  // signature and the watcher would not see it as a change.
  const std::optional<FileSignature> written = file_signature(working);

  if (!app.platform.opener) return abandon("open failed: no desktop opener");
  auto process = app.platform.opener->open_file(working);
  if (!process) return abandon("open failed: " + process.error());
  // A null process means there is nothing to wait on: the session gets no waiter, and closing the
  // editor does not end it.
  if (*process) {
    // The waiter owns the process from here (shared only to fit in a std::function).
    auto started =
        start_edit_thread([&app, vault_id, file_id, p = std::shared_ptr<EditorProcess>(std::move(*process))] {
          edit_process_wait_thread(app, vault_id, file_id, p);
        });
    if (!started) return abandon("failed to spawn edit process waiter thread: " + started.error());
  } else {
    edit_log_line::proc_handle_none(vault_id, file_id);
  }
  edit_log_line::session_opened(vault_id, file_id);
  // The threads are detached and hold `app` by reference, so the App has to outlive them. Path,
  // flag and signature are captured by value because this function's locals may be gone when the
  // watcher uses them.
  auto watching = start_edit_thread([&app, vault_id, file_id, working, stop, written] {
    edit_watch_thread(app, vault_id, file_id, working, stop, written);
  });
  if (!watching) return abandon("failed to spawn edit watcher thread: " + watching.error());

  return EditSessionStarted{vault_id,
                            object_id_hex(vault_id),
                            file_id,
                            object_id_hex(file_id),
                            session.session_id,
                            session.original_name,
                            path_display(working)};
}

// Works on the caller's thread, which waits for the final write-back and then, with the default
// pause, for up to 5.5 s between the 12 removal attempts (11 pauses of 500 ms).
std::expected<void, std::string> stop_edit_session(App& app, std::uint64_t vault_id, std::uint64_t file_id) {
  return finish_edit_session(app, vault_id, file_id, kReasonManual, kStopCleanupAttempts);
}

std::vector<EditSessionInfo> list_edit_sessions(const AppState& state) {
  std::vector<EditSession> all = edit_session_snapshot(state.edit_sessions);
  // Creation times are whole seconds, so two sessions can tie; those keep the snapshot's order.
  std::stable_sort(all.begin(), all.end(),
                   [](const EditSession& a, const EditSession& b) { return a.created_unix < b.created_unix; });
  std::vector<EditSessionInfo> rows;
  rows.reserve(all.size());
  for (const EditSession& s : all) rows.push_back(info_of(s));
  return rows;
}

std::expected<void, std::string> finish_edit_session(App& app, std::uint64_t vault_id, std::uint64_t file_id,
                                                     std::string_view reason, unsigned cleanup_attempts) {
  EditFinishTurn turn = claim_edit_finish(app.state.edit_sessions, vault_id, file_id);
  switch (turn.kind) {
    case EditFinishTurn::Kind::Gone:
      return {};
    case EditFinishTurn::Kind::Waiter:
      // This run's own reason and attempt count go unused: a manual stop that arrives during the
      // waiter's cleanup waits through up to 120 attempts and returns their outcome.
      return await_edit_finish(turn.claim);
    case EditFinishTurn::Kind::Owner:
      break;
  }
  std::expected<void, std::string> outcome;
  // A std::exception becomes an ordinary error here so that the release below still runs.
  // Otherwise the claim would stay held and the runs awaiting it would get no outcome.
  try {
    outcome = end_session(app, turn.session, reason, cleanup_attempts);
  } catch (const std::exception& e) {
    outcome = fail(e.what());
  }
  release_edit_finish(app.state.edit_sessions, vault_id, file_id, turn.claim, outcome);
  return outcome;
}

}  // namespace qs
