#include "platform/work_threads.hpp"

#include <algorithm>
#include <system_error>

#include "platform/cpu_count.hpp"

namespace qs {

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
}

WorkThreads::~WorkThreads() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  helpers_.clear();  // joins
}

void WorkThreads::take_pieces() {
  std::unique_lock lock(mutex_);
  while (next_ < count_) {
    const std::size_t i = next_++;
    const auto* work = work_;
    lock.unlock();
    (*work)(i);
    lock.lock();
    if (++finished_ == count_) done_.notify_all();
  }
}

void WorkThreads::serve() {
  std::size_t seen = 0;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || round_ != seen; });
      if (stopping_) return;
      seen = round_;
      if (takers_ >= limit_) continue;
      ++takers_;
    }
    take_pieces();
  }
}

void WorkThreads::run(std::size_t n, const std::function<void(std::size_t)>& work, unsigned at_most) {
  if (n == 0) return;
  if (helpers_.empty() || n == 1 || at_most == 1) {
    for (std::size_t i = 0; i < n; ++i) work(i);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    work_ = &work;
    count_ = n;
    next_ = 0;
    finished_ = 0;
    takers_ = 1;  // the caller
    limit_ = at_most == 0 ? size() : at_most;
    ++round_;
  }
  wake_.notify_all();
  take_pieces();
  std::unique_lock lock(mutex_);
  done_.wait(lock, [&] { return finished_ == count_; });
  work_ = nullptr;
}

unsigned io_work_threads() { return std::clamp(usable_cpu_count() * 8, 32u, 64u); }

}  // namespace qs
