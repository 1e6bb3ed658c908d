/*
 * Keeps one process-wide record, behind one mutex, of the intervals, the number of running session
 * threads and a forced start failure. start_edit_thread raises the number and finished lowers it;
 * wait_for_edit_threads sleeps on the condition variable until it is 0 or the time is up.
 */
#include "vault_ops/edit/edit_threads.hpp"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace qs {

namespace {

struct Shared {
  std::mutex mutex;
  std::condition_variable idle;
  EditTimings timings;
  unsigned running = 0;
  std::optional<std::string> start_failure;
};

// Never destroyed: detached threads may outlive main.
Shared& shared() {
  static Shared* s = new Shared;
  return *s;
}

void finished() {
  Shared& s = shared();
  std::lock_guard lock(s.mutex);
  // Waiters care only about 0, so a drop from 2 to 1 wakes nobody.
  if (--s.running == 0) s.idle.notify_all();
}

}  // namespace

EditTimings edit_timings() {
  std::lock_guard lock(shared().mutex);
  return shared().timings;
}

void set_edit_timings(const EditTimings& timings) {
  std::lock_guard lock(shared().mutex);
  shared().timings = timings;
}

std::expected<void, std::string> start_edit_thread(std::function<void()> fn) {
  Shared& s = shared();
  {
    std::lock_guard lock(s.mutex);
    if (s.start_failure) return std::unexpected(*s.start_failure);
    // Counted before the thread exists: if the thread counted itself, a wait right after a start
    // could see 0 and return early.
    ++s.running;
  }
  try {
    std::thread([fn = std::move(fn)] {
      try {
        fn();
      } catch (...) {
        // No exception leaves a session thread.
      }
      finished();
    }).detach();
  } catch (const std::system_error& e) {
    // No thread was made, so the count is taken back here.
    finished();
    return std::unexpected(std::string(e.what()));
  }
  return {};
}

unsigned edit_threads_running() {
  std::lock_guard lock(shared().mutex);
  return shared().running;
}

bool wait_for_edit_threads(std::chrono::milliseconds limit) {
  Shared& s = shared();
  std::unique_lock lock(s.mutex);
  return s.idle.wait_for(lock, limit, [&] { return s.running == 0; });
}

void set_edit_thread_start_failure(std::optional<std::string> text) {
  std::lock_guard lock(shared().mutex);
  shared().start_failure = std::move(text);
}

}  // namespace qs
