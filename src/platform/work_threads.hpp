#pragma once
// Many small independent pieces of work (files to seal, flushes to issue)
// shared among a few threads kept for a whole run: each takes the next piece
// until none is left. Flushes issued side by side let the file system join
// them in one journal commit; sealing side by side uses every processor.
//
// A thread is woken only where it helps: a run starts on as many threads as
// there are processors to use, and once half of the first pieces it watches
// have waited in the kernel (flushes to a disk), it wakes all of them, as do
// the next runs. A file system that keeps everything in memory never waits:
// more threads than processors would only queue for them and for each
// other's locks.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qs {

class WorkThreads {
 public:
  // `threads` in all, the caller's own included (the others are started
  // now; as many as start).
  explicit WorkThreads(unsigned threads);
  ~WorkThreads();
  WorkThreads(const WorkThreads&) = delete;
  WorkThreads& operator=(const WorkThreads&) = delete;

  // Runs work(i) for every i below n on the threads and the caller, and
  // returns once all are done; with `at_most`, on that many of them only
  // (work that keeps a processor busy, on a pool sized for waiting). The
  // pieces must not throw. One run at a time.
  void run(std::size_t n, const std::function<void(std::size_t)>& work, unsigned at_most = 0);

  unsigned size() const { return static_cast<unsigned>(helpers_.size()) + 1; }

 private:
  void serve();
  void take_pieces(std::size_t round);
  void invite(unsigned takers);  // with mutex_ held

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  const std::function<void(std::size_t)>* work_ = nullptr;
  std::size_t count_ = 0;
  std::size_t next_ = 0;
  std::size_t finished_ = 0;
  std::size_t round_ = 0;
  unsigned takers_ = 0;   // the threads taking this run's pieces, and their limit
  unsigned invited_ = 0;  // helpers woken for this run that have not come yet
  unsigned limit_ = 0;
  unsigned narrow_ = 1;     // the threads of a run whose pieces do not wait
  bool wide_ = false;       // this run is on every thread
  unsigned wide_runs_ = 0;  // the runs after this one that start on every thread
  unsigned watched_ = 0;    // this run's pieces watched for waits, and those that waited
  unsigned waits_ = 0;
  bool stopping_ = false;
  std::vector<std::jthread> helpers_;
};

// Threads worth keeping for work that waits on the disk as much as on the
// processors: eight per usable processor, from 32 up to 64, so that the
// flushes of a batch wait side by side in large groups (a journalling file
// system makes every flush that waits at once durable in one commit) even
// on one or two processors. A thread that waits costs no processor time; one
// that would not help is not woken (above).
unsigned io_work_threads();

}  // namespace qs
