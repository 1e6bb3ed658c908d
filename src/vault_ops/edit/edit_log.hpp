#pragma once
// The trace of edit sessions: one line per step, each tag with its own
// layout, progress on standard output and failures on standard error. Every
// line is written whole (one write under one mutex, ended by a line feed), so
// the lines of several sessions never mix. Ids are 16 lower-case hex digits;
// no line ever carries a key or the file's content.
//
// The lines go to a sink: standard output and standard error unless another
// is installed (the command runner turns them into events of its own).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace qs {

enum class EditLogStream : std::uint8_t { Out, Err };

// Takes one line without its line feed.
using EditLogSink = std::function<void(EditLogStream, std::string_view line)>;

// Replaces the sink for the whole process; an empty function restores
// standard output and standard error.
void set_edit_log_sink(EditLogSink sink);

// Hands one line to the sink, under the log's mutex.
void edit_log(EditLogStream stream, std::string_view line);

// The signature of a working copy in a line: "(<ms>, <len>)".
struct FileSignature {
  std::uint64_t mtime_ms = 0;
  std::uint64_t len = 0;
  friend bool operator==(const FileSignature&, const FileSignature&) = default;
};

// The lines, one function per tag; `reason` is "manual" or "process-exit".
namespace edit_log_line {

void session_start(std::uint64_t vault, std::uint64_t file);
void session_decrypted(std::uint64_t vault, std::uint64_t file, const std::filesystem::path& working);
void proc_handle_none(std::uint64_t vault, std::uint64_t file);
void session_opened(std::uint64_t vault, std::uint64_t file);
void watch_start(std::uint64_t vault, std::uint64_t file, const std::filesystem::path& working);
void watch_pending(std::uint64_t vault, std::uint64_t file, bool missing);
void stable_wait(const std::filesystem::path& working, const FileSignature& s1, const FileSignature& s2);
void watch_sync_try(std::uint64_t vault, std::uint64_t file);
void read_err(bool retryable, const std::filesystem::path& working, std::string_view err);
void sync_start(std::uint64_t vault, std::uint64_t file, std::uint64_t bytes);
void sync_alloc(std::uint64_t vault, std::uint64_t file, std::uint64_t blob);
void sync_ok(std::uint64_t vault, std::uint64_t file, std::uint64_t blob, std::uint64_t ts);
void watch_sync_ok(std::uint64_t vault, std::uint64_t file, std::uint64_t ts);
void watch_sync_err(std::uint64_t vault, std::uint64_t file, std::string_view err);
void watch_stop(std::uint64_t vault, std::uint64_t file);
void watch_exit(std::uint64_t vault, std::uint64_t file);
void proc_wait_start(std::uint64_t vault, std::uint64_t file);
void proc_wait_end(std::uint64_t vault, std::uint64_t file, int wait_result);
void auto_cleanup_ok(std::uint64_t vault, std::uint64_t file);
void auto_cleanup_err(std::uint64_t vault, std::uint64_t file, std::string_view err);
void stop_request(std::uint64_t vault, std::uint64_t file, std::string_view reason,
                  const std::filesystem::path& working);
void final_sync_start(std::uint64_t vault, std::uint64_t file, std::string_view reason);
void final_sync_wait(std::uint64_t vault, std::uint64_t file, std::uint64_t elapsed_ms, std::string_view last_err);
void final_sync_err(std::uint64_t vault, std::uint64_t file, std::string_view err);
void final_sync_ok(std::uint64_t vault, std::uint64_t file, std::uint64_t ts);
void cleanup_err(unsigned attempt, unsigned attempts, const std::filesystem::path& folder, std::string_view err);
void session_cleaned(std::uint64_t vault, std::uint64_t file, std::string_view reason);

}  // namespace edit_log_line

}  // namespace qs
