/*
 * Formats the trace lines of edit sessions and delivers them one at a time to a process-wide sink.
 * Each function in edit_log_line fixes a tag, its fields and its stream, then passes through the
 * line template to edit_log. There the mutex covers both the choice of sink and the write, so
 * replacing the sink cannot cut into a line being delivered. Failures while delivering are
 * swallowed, so tracing does not stop a session.
 */
#include "vault_ops/edit/edit_log.hpp"

#include <cstdio>
#include <mutex>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/paths.hpp"

namespace qs {

namespace {

// The mutex guards the sink and also stays held while the sink runs.
struct Log {
  std::mutex mutex;
  EditLogSink sink;
};

// Never destroyed: detached session threads may still write at exit.
Log& log() {
  // The language makes this initialisation happen once, even when several threads log their first
  // line together.
  static Log* l = new Log;
  return *l;
}

void write_standard(EditLogStream stream, std::string_view line) {
  // The line feed joins the text in one buffer so that a single fwrite carries both.
  std::string whole(line);
  whole.push_back('\n');
  std::FILE* to = stream == EditLogStream::Out ? stdout : stderr;
  // A line that cannot be written is dropped.
  (void)std::fwrite(whole.data(), 1, whole.size(), to);
  (void)std::fflush(to);
}

constexpr auto Out = EditLogStream::Out;
constexpr auto Err = EditLogStream::Err;

// The layout is checked against the argument types at compile time, so a wrong field fails the
// build. Formatting is done before the mutex is taken.
template <class... A>
void line(EditLogStream stream, fmt::format_string<A...> layout, A&&... args) {
  edit_log(stream, fmt::format(layout, std::forward<A>(args)...));
}

// A time of 1500 ms and a length of 42 give "(1500, 42)".
std::string sig(const FileSignature& s) { return fmt::format("({}, {})", s.mtime_ms, s.len); }

}  // namespace

void set_edit_log_sink(EditLogSink sink) {
  // This waits for a line in progress, so once the function returns the old sink is no longer
  // called.
  std::lock_guard lock(log().mutex);
  log().sink = std::move(sink);
}

void edit_log(EditLogStream stream, std::string_view text) {
  Log& l = log();
  // The mutex is not recursive: a sink must not call edit_log or set_edit_log_sink, directly or
  // through a line function, or it would block on itself.
  std::lock_guard lock(l.mutex);
  try {
    if (l.sink)
      l.sink(stream, text);
    else
      write_standard(stream, text);
  } catch (...) {
    // A line that cannot be written is dropped.
  }
}

namespace edit_log_line {

using fs::path;

// The ids are padded with zeros to a fixed width: 42 is written as 000000000000002a.
void session_start(std::uint64_t v, std::uint64_t f) {
  line(Out, "EDIT_SESSION_START vault_id={:016x} file_id={:016x}", v, f);
}
void session_decrypted(std::uint64_t v, std::uint64_t f, const path& working) {
  line(Out, "EDIT_SESSION_DECRYPTED vault_id={:016x} file_id={:016x} working='{}'", v, f, path_display(working));
}
void proc_handle_none(std::uint64_t v, std::uint64_t f) {
  line(Out, "EDIT_PROC_HANDLE_NONE vault_id={:016x} file_id={:016x}", v, f);
}
void session_opened(std::uint64_t v, std::uint64_t f) {
  line(Out, "EDIT_SESSION_OPENED vault_id={:016x} file_id={:016x}", v, f);
}
void watch_start(std::uint64_t v, std::uint64_t f, const path& working) {
  line(Out, "EDIT_WATCH_START vault_id={:016x} file_id={:016x} path='{}'", v, f, path_display(working));
}
// The flag chooses the reason: true gives "missing", false gives "changed".
void watch_pending(std::uint64_t v, std::uint64_t f, bool missing) {
  line(Out, "EDIT_WATCH_PENDING vault_id={:016x} file_id={:016x} reason={}", v, f, missing ? "missing" : "changed");
}
// Carries no ids, so the path is what ties the line to a session. The two signatures show what
// differed, for instance sig1=(1500, 42) sig2=(1500, 57) for a file that grew.
void stable_wait(const path& working, const FileSignature& s1, const FileSignature& s2) {
  line(Err, "EDIT_STABLE_WAIT not-stable path='{}' sig1={} sig2={}", path_display(working), sig(s1), sig(s2));
}
void watch_sync_try(std::uint64_t v, std::uint64_t f) {
  line(Out, "EDIT_WATCH_SYNC_TRY vault_id={:016x} file_id={:016x}", v, f);
}
// The flag is written as the word true or false, and the path again stands in for the ids.
void read_err(bool retryable, const path& working, std::string_view err) {
  line(Err, "EDIT_READ_ERR retryable={} path='{}' err={}", retryable, path_display(working), err);
}
void sync_start(std::uint64_t v, std::uint64_t f, std::uint64_t bytes) {
  line(Out, "EDIT_SYNC_START vault_id={:016x} file_id={:016x} bytes={}", v, f, bytes);
}
// The blob's id appears under the name object_id, here and in sync_ok.
void sync_alloc(std::uint64_t v, std::uint64_t f, std::uint64_t blob) {
  line(Out, "EDIT_SYNC_ALLOC vault_id={:016x} file_id={:016x} object_id={:016x}", v, f, blob);
}
void sync_ok(std::uint64_t v, std::uint64_t f, std::uint64_t blob, std::uint64_t ts) {
  line(Out, "EDIT_SYNC_OK vault_id={:016x} file_id={:016x} object_id={:016x} ts={}", v, f, blob, ts);
}
// Unlike sync_ok this line has no object_id; the tags differ too, so a reader of the trace can
// tell the two apart.
void watch_sync_ok(std::uint64_t v, std::uint64_t f, std::uint64_t ts) {
  line(Out, "EDIT_WATCH_SYNC_OK vault_id={:016x} file_id={:016x} ts={}", v, f, ts);
}
void watch_sync_err(std::uint64_t v, std::uint64_t f, std::string_view err) {
  line(Err, "EDIT_WATCH_SYNC_ERR vault_id={:016x} file_id={:016x} err={}", v, f, err);
}
void watch_stop(std::uint64_t v, std::uint64_t f) {
  line(Out, "EDIT_WATCH_STOP vault_id={:016x} file_id={:016x}", v, f);
}
// The fixed word "session-removed" comes straight after the tag, before the ids, so a parser
// cannot expect only name=value pairs.
void watch_exit(std::uint64_t v, std::uint64_t f) {
  line(Out, "EDIT_WATCH_EXIT session-removed vault_id={:016x} file_id={:016x}", v, f);
}
void proc_wait_start(std::uint64_t v, std::uint64_t f) {
  line(Out, "EDIT_PROC_WAIT_START vault_id={:016x} file_id={:016x}", v, f);
}
// The number is wrapped in fixed text: a result of 0 reads wait_res=WAIT_EVENT(0).
void proc_wait_end(std::uint64_t v, std::uint64_t f, int wait_result) {
  line(Out, "EDIT_PROC_WAIT_END vault_id={:016x} file_id={:016x} wait_res=WAIT_EVENT({})", v, f, wait_result);
}
void auto_cleanup_ok(std::uint64_t v, std::uint64_t f) {
  line(Out, "EDIT_AUTO_CLEANUP_OK vault_id={:016x} file_id={:016x}", v, f);
}
void auto_cleanup_err(std::uint64_t v, std::uint64_t f, std::string_view err) {
  line(Err, "EDIT_AUTO_CLEANUP_ERR vault_id={:016x} file_id={:016x} err={}", v, f, err);
}
void stop_request(std::uint64_t v, std::uint64_t f, std::string_view reason, const path& working) {
  line(Out, "EDIT_SESSION_STOP_REQUEST vault_id={:016x} file_id={:016x} reason={} working='{}'", v, f, reason,
       path_display(working));
}
void final_sync_start(std::uint64_t v, std::uint64_t f, std::string_view reason) {
  line(Out, "EDIT_FINAL_SYNC_START vault_id={:016x} file_id={:016x} reason={}", v, f, reason);
}
// Goes to standard output although it quotes an error, as the wait is still going on. The quotes
// keep an empty last_err visible as ''.
void final_sync_wait(std::uint64_t v, std::uint64_t f, std::uint64_t elapsed_ms, std::string_view last_err) {
  line(Out, "EDIT_FINAL_SYNC_WAIT vault_id={:016x} file_id={:016x} elapsed_ms={} last_err='{}'", v, f, elapsed_ms,
       last_err);
}
void final_sync_err(std::uint64_t v, std::uint64_t f, std::string_view err) {
  line(Err, "EDIT_FINAL_SYNC_ERR vault_id={:016x} file_id={:016x} err={}", v, f, err);
}
void final_sync_ok(std::uint64_t v, std::uint64_t f, std::uint64_t ts) {
  line(Out, "EDIT_FINAL_SYNC_OK vault_id={:016x} file_id={:016x} ts={}", v, f, ts);
}
// The attempt is shown against the total, as in attempt=2/5, with the folder in place of the ids.
void cleanup_err(unsigned attempt, unsigned attempts, const path& folder, std::string_view err) {
  line(Err, "EDIT_CLEANUP_ERR attempt={}/{} path='{}' err={}", attempt, attempts, path_display(folder), err);
}
void session_cleaned(std::uint64_t v, std::uint64_t f, std::string_view reason) {
  line(Out, "EDIT_SESSION_CLEANED vault_id={:016x} file_id={:016x} reason={}", v, f, reason);
}

}  // namespace edit_log_line

}  // namespace qs
