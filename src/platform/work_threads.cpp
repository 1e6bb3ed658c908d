#include "platform/work_threads.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#include "platform/cpu_count.hpp"

namespace qs {

namespace {

// Off the processor this long inside one piece, having given it up itself,
// a thread waited in the kernel: for a disk, or for a lock another thread
// holds (which is why one wait is not enough to widen a run).
constexpr auto kLongWait = std::chrono::microseconds(50);
// The first pieces each thread takes in a run are watched: the pieces of one
// run are alike.
constexpr unsigned kWatchedPieces = 2;
// The runs that start on every thread after one that waited: a few batches'
// steps, some of which only rename. Then a run starts narrow again and has
// to wait to widen; on a disk that costs one flush's wait in that many runs.
constexpr unsigned kWideRuns = 16;

struct ThreadClock {
  std::chrono::steady_clock::time_point wall;
  std::chrono::microseconds on_cpu{0};
  long gave_up = 0;  // voluntary context switches

  static ThreadClock now() {
    ThreadClock c;
    c.wall = std::chrono::steady_clock::now();
    rusage u{};
    if (::getrusage(RUSAGE_THREAD, &u) == 0) {
      c.on_cpu = std::chrono::seconds(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
                 std::chrono::microseconds(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
      c.gave_up = u.ru_nvcsw;
    }
    return c;
  }

  bool waited_since(const ThreadClock& before) const {
    if (gave_up == before.gave_up) return false;  // only ever preempted, if at all
    return (wall - before.wall) - (on_cpu - before.on_cpu) >= kLongWait;
  }
};

}  // namespace

WorkThreads::WorkThreads(unsigned threads) {
  const unsigned helpers = std::max(threads, 1u) - 1;
  helpers_.reserve(helpers);
  for (unsigned t = 0; t < helpers; ++t) {
    try {
      helpers_.emplace_back([this] { serve(); });
    } catch (const std::system_error&) {
      break;  // the threads that did start, and the caller, do all of it
    }
  }
  narrow_ = std::min(usable_cpu_count(), size());
}

WorkThreads::~WorkThreads() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  helpers_.clear();  // joins
}

void WorkThreads::invite(unsigned takers) {
  const unsigned coming = takers_ + invited_;
  const unsigned more = takers > coming ? takers - coming : 0;
  invited_ += more;
  for (unsigned k = 0; k < more; ++k) wake_.notify_one();
}

void WorkThreads::take_pieces(std::size_t round) {
  std::unique_lock lock(mutex_);
  for (unsigned taken = 0; round_ == round && next_ < count_; ++taken) {
    const std::size_t i = next_++;
    const auto* work = work_;
    const bool watch = !wide_ && taken < kWatchedPieces;
    lock.unlock();
    const ThreadClock before = watch ? ThreadClock::now() : ThreadClock{};
    (*work)(i);
    const bool waited = watch && ThreadClock::now().waited_since(before);
    lock.lock();
    if (watch) {
      ++watched_;
      waits_ += waited ? 1 : 0;
      if (!wide_ && waits_ >= 2 && 2 * waits_ >= watched_) {
        wide_ = true;
        wide_runs_ = kWideRuns;
        invite(limit_);
      }
    }
    if (++finished_ == count_) done_.notify_all();
  }
}

void WorkThreads::serve() {
  for (;;) {
    std::size_t round = 0;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || invited_ > 0; });
      if (stopping_) return;
      --invited_;
      ++takers_;
      round = round_;
    }
    take_pieces(round);
  }
}

void WorkThreads::run(std::size_t n, const std::function<void(std::size_t)>& work, unsigned at_most) {
  if (n == 0) return;
  if (helpers_.empty() || n == 1 || at_most == 1) {
    for (std::size_t i = 0; i < n; ++i) work(i);
    return;
  }
  std::size_t round = 0;
  {
    std::lock_guard lock(mutex_);
    work_ = &work;
    count_ = n;
    next_ = 0;
    finished_ = 0;
    takers_ = 1;  // the caller
    invited_ = 0;
    limit_ = at_most == 0 ? size() : std::min(at_most, size());
    wide_ = wide_runs_ > 0;
    if (wide_) --wide_runs_;
    watched_ = waits_ = 0;
    round = ++round_;
    const unsigned pieces = n < limit_ ? static_cast<unsigned>(n) : limit_;
    invite(std::min(wide_ ? limit_ : narrow_, pieces));
  }
  take_pieces(round);
  std::unique_lock lock(mutex_);
  done_.wait(lock, [&] { return finished_ == count_; });
  work_ = nullptr;
}

unsigned io_work_threads() { return std::clamp(usable_cpu_count() * 8, 32u, 64u); }

}  // namespace qs
