// The trace of edit sessions: every tag's layout and stream, and lines that
// several threads write at once arriving whole on standard output and
// standard error.
#include "vault_ops/edit/edit_log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/temp_dir.hpp"
#include "vault_ops/edit/edit_session_fixture.hpp"

namespace qs {
namespace {

namespace fs = std::filesystem;
constexpr auto Out = EditLogStream::Out;
constexpr auto Err = EditLogStream::Err;

// The fixture adds nothing but its teardown, so each test here installs the sink it needs or
// leaves the lines to go to the real streams.
class EditLog : public ::testing::Test {
 protected:
  // An empty sink replaces the test's own, whose lambda refers to a vector on the test's stack.
  // Left in place it would be called after that vector is gone, and the test of the real streams
  // would find nothing in its files.
  ~EditLog() override { set_edit_log_sink({}); }
};

TEST_F(EditLog, EveryTagHasItsLayoutAndItsStream) {
  std::vector<test::LoggedLine> got;
  set_edit_log_sink([&](EditLogStream stream, std::string_view text) { got.push_back({stream, std::string(text)}); });

  namespace line = edit_log_line;
  // The identifiers are short on purpose: 0xab must come out as 00000000000000ab, padded to
  // sixteen digits, while `blob` fills all sixteen by itself. The time is printed in decimal.
  constexpr std::uint64_t v = 0xab, f = 0x1234, blob = 0xfedcba9876543210, ts = 1765000000;
  const fs::path work =
      "/run/user/0/orvune/edit-sessions/00000000000000ab/0000000000001234/sess-1-0000000a/work-0000000b.txt";
  const fs::path folder = work.parent_path();
  const std::string w = work.string(), d = folder.string();
  const std::string ids = "vault_id=00000000000000ab file_id=0000000000001234";
  struct Case {
    // The call is kept as a function so that it runs inside the loop, after the collected lines
    // were cleared, and not while the table is built.
    std::function<void()> write;
    EditLogStream stream;
    std::string text;
  };
  // A tag has two rows where its text depends on an argument: `reason=changed` or
  // `reason=missing`, `retryable=true` or `false`, a short or a full object id, a zero or another
  // wait result, an empty or a filled last error.
  const Case cases[] = {
      {[&] { line::session_start(v, f); }, Out, "EDIT_SESSION_START " + ids},
      {[&] { line::session_decrypted(v, f, work); }, Out, "EDIT_SESSION_DECRYPTED " + ids + " working='" + w + "'"},
      {[&] { line::proc_handle_none(v, f); }, Out, "EDIT_PROC_HANDLE_NONE " + ids},
      {[&] { line::session_opened(v, f); }, Out, "EDIT_SESSION_OPENED " + ids},
      {[&] { line::watch_start(v, f, work); }, Out, "EDIT_WATCH_START " + ids + " path='" + w + "'"},
      {[&] { line::watch_pending(v, f, false); }, Out, "EDIT_WATCH_PENDING " + ids + " reason=changed"},
      {[&] { line::watch_pending(v, f, true); }, Out, "EDIT_WATCH_PENDING " + ids + " reason=missing"},
      {[&] {
         line::stable_wait(work, {1765000000123, 10}, {1765000000456, 0});
       },
       Err, "EDIT_STABLE_WAIT not-stable path='" + w + "' sig1=(1765000000123, 10) sig2=(1765000000456, 0)"},
      {[&] { line::watch_sync_try(v, f); }, Out, "EDIT_WATCH_SYNC_TRY " + ids},
      {[&] { line::read_err(true, work, "Permission denied"); }, Err,
       "EDIT_READ_ERR retryable=true path='" + w + "' err=Permission denied"},
      {[&] { line::read_err(false, work, "not a regular file"); }, Err,
       "EDIT_READ_ERR retryable=false path='" + w + "' err=not a regular file"},
      {[&] { line::sync_start(v, f, 67108864); }, Out, "EDIT_SYNC_START " + ids + " bytes=67108864"},
      {[&] { line::sync_alloc(v, f, blob); }, Out, "EDIT_SYNC_ALLOC " + ids + " object_id=fedcba9876543210"},
      {[&] { line::sync_alloc(v, f, 5); }, Out, "EDIT_SYNC_ALLOC " + ids + " object_id=0000000000000005"},
      {[&] { line::sync_ok(v, f, blob, ts); }, Out,
       "EDIT_SYNC_OK " + ids + " object_id=fedcba9876543210 ts=1765000000"},
      {[&] { line::watch_sync_ok(v, f, ts); }, Out, "EDIT_WATCH_SYNC_OK " + ids + " ts=1765000000"},
      {[&] { line::watch_sync_err(v, f, "Requires MASTER key dongle to sync edits."); }, Err,
       "EDIT_WATCH_SYNC_ERR " + ids + " err=Requires MASTER key dongle to sync edits."},
      {[&] { line::watch_stop(v, f); }, Out, "EDIT_WATCH_STOP " + ids},
      {[&] { line::watch_exit(v, f); }, Out, "EDIT_WATCH_EXIT session-removed " + ids},
      {[&] { line::proc_wait_start(v, f); }, Out, "EDIT_PROC_WAIT_START " + ids},
      {[&] { line::proc_wait_end(v, f, 0); }, Out, "EDIT_PROC_WAIT_END " + ids + " wait_res=WAIT_EVENT(0)"},
      {[&] { line::proc_wait_end(v, f, 258); }, Out, "EDIT_PROC_WAIT_END " + ids + " wait_res=WAIT_EVENT(258)"},
      {[&] { line::auto_cleanup_ok(v, f); }, Out, "EDIT_AUTO_CLEANUP_OK " + ids},
      {[&] { line::auto_cleanup_err(v, f, "cleanup failed"); }, Err,
       "EDIT_AUTO_CLEANUP_ERR " + ids + " err=cleanup failed"},
      {[&] { line::stop_request(v, f, "manual", work); }, Out,
       "EDIT_SESSION_STOP_REQUEST " + ids + " reason=manual working='" + w + "'"},
      {[&] { line::final_sync_start(v, f, "process-exit"); }, Out,
       "EDIT_FINAL_SYNC_START " + ids + " reason=process-exit"},
      {[&] { line::final_sync_wait(v, f, 3012, "working copy not stable yet"); }, Out,
       "EDIT_FINAL_SYNC_WAIT " + ids + " elapsed_ms=3012 last_err='working copy not stable yet'"},
      {[&] { line::final_sync_wait(v, f, 3000, ""); }, Out,
       "EDIT_FINAL_SYNC_WAIT " + ids + " elapsed_ms=3000 last_err=''"},
      {[&] { line::final_sync_err(v, f, "final sync failed (session not cleaned): timeout waiting for stable save"); },
       Err,
       "EDIT_FINAL_SYNC_ERR " + ids + " err=final sync failed (session not cleaned): timeout waiting for stable save"},
      {[&] { line::final_sync_ok(v, f, ts); }, Out, "EDIT_FINAL_SYNC_OK " + ids + " ts=1765000000"},
      {[&] { line::cleanup_err(1, 120, folder, "Directory not empty"); }, Err,
       "EDIT_CLEANUP_ERR attempt=1/120 path='" + d + "' err=Directory not empty"},
      {[&] { line::session_cleaned(v, f, "manual"); }, Out, "EDIT_SESSION_CLEANED " + ids + " reason=manual"},
  };
  // A set, so that the second row of a tag does not count again: 32 rows, five of them a repeat,
  // leave 27 tags.
  std::set<std::string> tags;
  for (const Case& c : cases) {
    // Without the clearing, `got[0]` would stay the first row's line for the whole loop.
    got.clear();
    c.write();
    // This one ends the test on failure, because the next checks index `got[0]`, which does not
    // exist when nothing was written.
    ASSERT_EQ(got.size(), 1u) << c.text;
    EXPECT_EQ(got[0].text, c.text);
    EXPECT_EQ(got[0].stream, c.stream) << c.text;
    // The tag is the text up to the first blank. It is taken from the expected text, so the set
    // counts what the table covers.
    tags.insert(c.text.substr(0, c.text.find(' ')));
  }
  EXPECT_EQ(tags.size(), 27u) << "every tag of the trace";
}

// Points a standard stream's descriptor at a file for the scope.
class Redirect {
 public:
  // Works below the stream: the descriptor keeps its number but leads to the file, so code that
  // writes through the `FILE*` or straight to the descriptor is caught alike.
  Redirect(std::FILE* stream, const fs::path& file) : stream_(stream), fd_(::fileno(stream)) {
    // Text still in the buffer belongs to the old target and has to leave before the descriptor is
    // switched.
    std::fflush(stream_);
    // The duplicate keeps the old target open while `fd_` points elsewhere; the destructor needs
    // it to put the stream back.
    saved_ = ::dup(fd_);
    const int to = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(to, fd_);
    ::close(to);
  }
  ~Redirect() {
    // What is still buffered was written during the scope, so it goes out to the file first. After
    // the switch it would land on the restored stream and be missing from the file.
    std::fflush(stream_);
    ::dup2(saved_, fd_);
    ::close(saved_);
  }

 private:
  std::FILE* stream_;
  int fd_;
  int saved_ = -1;
};

// Counts how often each distinct line occurs, without regard to order, since the threads may
// interleave their lines in any way.
std::map<std::string, int> count_lines(const fs::path& file, bool& ends_with_line_feed) {
  const std::vector<std::uint8_t> bytes = test::slurp(file);
  // `getline` yields the same text for a last line with or without its line feed, so the counts
  // can't show a missing one. An empty file passes as true here; the comparison of the counts
  // catches it.
  ends_with_line_feed = bytes.empty() || bytes.back() == '\n';
  std::map<std::string, int> out;
  std::istringstream in(std::string(bytes.begin(), bytes.end()));
  for (std::string l; std::getline(in, l);) ++out[l];
  return out;
}

// Lines far longer than the streams' buffers, from several threads at once:
// every line arrives whole, on its own stream.
TEST_F(EditLog, LinesWrittenAtOnceByManyThreadsArriveWhole) {
  test::TempDir dir;
  constexpr int kThreads = 8, kLines = 50;
  std::vector<fs::path> paths;
  // Each thread has its own letter and length, from 9000 times 'a' to 9700 times 'h', so a piece
  // of another thread's line inside a line gives a text that matches no expected key. The paths
  // are only printed, so they need not exist.
  for (int t = 0; t < kThreads; ++t) paths.push_back("/s/" + std::string(9000 + t * 100, static_cast<char>('a' + t)));
  {
    // Both redirections last until the end of this block, and the files are read after it, when
    // the destructors have flushed the buffers.
    Redirect out(stdout, dir / "out"), err(stderr, dir / "err");
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) {
          edit_log_line::watch_start(1, static_cast<std::uint64_t>(t), paths[t]);
          edit_log_line::read_err(false, paths[t], "not a regular file");
        }
      });
    // The threads have to end inside the block. A thread still writing after it would reach the
    // restored streams and leave the files short.
    for (auto& th : threads) th.join();
  }
  std::map<std::string, int> want_out, want_err;
  for (int t = 0; t < kThreads; ++t) {
    // The file id is the thread's number, so thread 3 is expected as file_id=0000000000000003,
    // with exactly 50 copies of its line.
    want_out[fmt::format("EDIT_WATCH_START vault_id=0000000000000001 file_id={:016x} path='{}'", t,
                         paths[t].string())] = kLines;
    want_err[fmt::format("EDIT_READ_ERR retryable=false path='{}' err=not a regular file", paths[t].string())] = kLines;
  }
  bool out_whole = false, err_whole = false;
  // Compared inside EXPECT_TRUE, so a failure prints the short message and not two maps with lines
  // of over 9000 characters.
  EXPECT_TRUE(count_lines(dir / "out", out_whole) == want_out) << "standard output holds torn or mixed lines";
  EXPECT_TRUE(count_lines(dir / "err", err_whole) == want_err) << "standard error holds torn or mixed lines";
  EXPECT_TRUE(out_whole && err_whole) << "every line ends with its line feed";
}

}  // namespace
}  // namespace qs
